/*
 * Declares the command lines of watch and plot and checks what the parser alone cannot. Parsing
 * writes straight into the Invocation that the declaring function was given, and the checking
 * function reads the same object afterwards, so it has to run once parsing is done. The watch
 * check makes the same plan of items and lines that RunWatch makes again for itself; here it
 * serves only to find errors before a port or a log is opened.
 */
#include "CliWatchOptions.h"

#include <CLI/CLI.hpp>

#include "CliLog.h"
#include "CliOptions.h"
#include "CliWatchPlan.h"
#include "SampleGrid.h"

namespace kivcli {

// The options keep references to the fields of inv, so inv must stay alive and in place until
// parsing has ended. Where a default is captured for the help, it is the value the field holds at
// this call.
void DeclareWatchCommands(const std::function<CLI::App*(const char*, const char*)>& sub,
                          Invocation* inv) {
  WatchOptions& watch = inv->watch;
  CLI::App* command = sub("watch",
                          "Read variables again and again on the open line (and the --line ones): "
                          "a refreshing table on a terminal, rows of CSV or JSON lines otherwise");
  command
      ->add_option("items", inv->items,
                   "Items to watch: [NAME=]ITEM[@[LINE:]STATION], ITEM as for read (item "
                   "bytes or a tag's name), NAME for the table, the log and the plot, "
                   "STATION and LINE where it is read (default --station on --port)")
      ->required();
  command
      ->add_option("--interval", watch.intervalMs,
                   "Milliseconds from the start of one sample to the start of the next; a "
                   "sample that overruns moves the next to the following whole interval "
                   "(0: back to back)")
      ->capture_default_str();
  // Rows for slots lost to a failed sample count too: a failure that takes up the next two slots
  // as well uses three of the count.
  command->add_option("--count", watch.count, "Take this many samples, then end (0: no limit)");
  // No sample starts at or after the end: 10 seconds at an interval of 1000 ms gives slots 0 to 9,
  // and the slot due at 10 s is not taken.
  command
      ->add_option("--duration", watch.durationS,
                   "Watch for this many seconds, then end (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--line", watch.lines,
                      "A further line: NAME=PORT (repeatable); items read there carry "
                      "@NAME:STATION or @NAME, or a tag's line = NAME");
  command->add_option("--csv", watch.csv,
                      "Write a row per sample into this CSV file (- standard output): header "
                      "row, RFC 4180 quoting, ISO 8601 local times with milliseconds");
  command->add_option("--jsonl", watch.jsonl,
                      "Write a JSON object per sample into this file (- standard output)");
  // RunWatch negates this flag to set each line's fast timing, so leaving it out means fast.
  command->add_flag("--library-timing", watch.libraryTiming,
                    "Use the library's own timing (idleSleep 100 ms, pollInterval 10 ms) in "
                    "place of the fast one");
  command->footer(
      "Each sample is one read job (split into requests of ten items as read splits them) on "
      "the line that stays open. watch uses the fast timing of --fast (idleSleep=1 "
      "pollInterval=2 maxPolls=6000) unless --library-timing is given; --timing values apply "
      "on top. On a terminal the table shows each item's value as its transport size reads "
      "(3 bit, 4 unsigned, 5 signed, 7 real, 9 text; else hex), its raw bytes, when it last "
      "changed, its minimum and maximum and its error. Without a terminal (or with --json, "
      "which makes the rows JSON lines) the rows go to standard output unless --csv or "
      "--jsonl takes them. A failed sample is a row with its result class, code and text, "
      "and watching goes on; when the line goes away that is told once, and watching goes "
      "on when it is back. Ctrl-C ends the watch with a summary; the exit status is 0 unless "
      "no sample succeeded.");

  PlotOptions& plot = inv->plot;
  CLI::App* draw =
      sub("plot", "Draw a log of watch (CSV or JSON lines) as a chart over time (needs gnuplot)");
  draw->add_option("log", plot.log, "The log written by kiv watch")->required();
  draw->add_option("-o,--out", plot.out, "The image to write: NAME.svg or NAME.png")->required();
  draw->add_option("--title", plot.title,
                   "The chart's title (default: the log's name, samples, date)");
  // The delimiter makes A,B two entries, the same as giving the option twice.
  draw->add_option("--items", plot.items, "Only these items, by name (comma-separated or repeated)")
      ->delimiter(',');
  draw->add_option("--from", plot.from,
                   "Start of the time axis: a time as the log writes it, or "
                   "HH:MM[:SS] on the day of its first sample");
  draw->add_option("--to", plot.to, "End of the time axis, as --from");
  draw->add_option("--width", plot.width, "Width in pixels")
      ->capture_default_str()
      ->check(CLI::Range(200, 10000));
  // No default is captured since it depends on the number of panels. The range is checked only
  // when the option is given, so the field's initial value need not lie within it.
  draw->add_option("--height", plot.height, "Height in pixels (default 360 + 200 per panel)")
      ->check(CLI::Range(100, 10000));
  draw->footer(
      "Items of one unit (the log's \"NAME [UNIT]\" header, or the tag file's unit) share a "
      "panel, with the unit as the axis label; items whose ranges differ by more than ten "
      "times get panels of their own. Failed samples are marked.");
}

// Returns false with error set at the first problem found. A command other than watch is checked
// as plot, so call it for these two only.
bool CheckWatchCommands(const Invocation& inv, std::string* error) {
  if (inv.command == "watch") {
    kivtools::TagFile tags;
    std::vector<WatchItem> items;
    std::vector<WatchLinePlan> lines;
    kivtools::SampleGrid::Clock::duration duration{};
    // The tags come first because the plan looks items up in them; a failure there skips the plan
    // and keeps its own message.
    if (!LoadTags(inv.tags, &tags, error) || !PlanWatch(inv, tags, &items, &lines, error)) {
      return false;
    }
    // The converted duration is dropped; only whether the conversion succeeds matters here.
    if (!kivtools::SampleGrid::Seconds(inv.watch.durationS, &duration, error)) {
      *error = "watch: --duration " + *error;
      return false;
    }
    // Two unset options are equal as well, hence the test for empty. Giving - to both is refused
    // too, as CSV and JSON rows would mix on standard output.
    if (!inv.watch.csv.empty() && inv.watch.csv == inv.watch.jsonl) {
      *error = "watch: --csv and --jsonl name the same file";
      return false;
    }
    return true;
  }
  const std::string& out = inv.plot.out;
  // The name must be longer than the suffix, which also keeps the subtraction from wrapping: a.svg
  // passes with 5 characters against 4, .svg alone does not. Case counts, so a.SVG is refused.
  auto endsWith = [&](const char* suffix) {
    const std::string s = suffix;
    return out.size() > s.size() && out.compare(out.size() - s.size(), s.size(), s) == 0;
  };
  if (!endsWith(".svg") && !endsWith(".png")) {
    *error = "plot: --out must name a .svg or .png file";
    return false;
  }
  return true;
}

}  // namespace kivcli
