/*
 * Draws a trend picture from a recorded log by way of gnuplot. RunPlot reads the whole log into
 * memory, narrows it to a time window and the wanted items, and writes two tab-separated tables
 * and a script into a temporary folder. gnuplot runs inside that folder, and the finished picture
 * is copied to the place the user named. WorkFolder removes the folder on every way out, and
 * errors end in Fail, whose status RunPlot returns.
 */
#include "CliPlot.h"

#include "CliHex.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <kiv/KivErrors.h>
#include "CliLog.h"
#include "CliOptions.h"
#include "CliPlotLayout.h"
#include "CliReport.h"
#include "CliSystem.h"
#include "CliTags.h"

namespace kivcli {

namespace {

namespace fs = std::filesystem;

// The data go into fixed file names in a private folder; the script refers
// to nothing else. Names, units and the title reach it as quoted strings
// (PlotScript takes quotes out).
const char* const kDataFile = "data.tsv";
// PlotScript is not handed these names, so the script text it produces has to use the same ones.
const char* const kFailedFile = "failed.tsv";
const char* const kScriptFile = "plot.gp";

// Returns the status it was given, so that a caller can report and leave in one statement.
int Fail(int status, const std::string& text) {
  std::fprintf(stderr, "kiv: plot: %s\n", text.c_str());
  return status;
}

// "2024-05-01" of wall seconds as the log shows them (local time counted
// as UTC).
std::string DateOf(double wallSeconds) {
  // Counts days from 0000-03-01, which is 719468 days before 1970-01-01. Years that start in March
  // have the leap day at their end, so month lengths follow one formula. Second 0 gives z =
  // 719468, era 4, day 306 of its year, and in the end 1970-01-01.
  int64_t z = static_cast<int64_t>(std::floor(wallSeconds / 86400)) + 719468;
  // An era is 400 years or 146097 days. Integer division rounds toward zero, so negative days are
  // shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March = 0, so 0..9 become months 3..12, and 10 and 11 become January and
  // February. Those two belong to the next calendar year, which the (m <= 2) below adds.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return text;
}

// --from/--to: an ISO time as watch writes it, or HH:MM[:SS] on the day of
// the log's first sample. False for anything else.
bool ParseBound(const std::string& text, double firstWall, double* out) {
  if (ParseIsoTime(text, out)) return true;
  int h = 0, m = 0, sec = 0, used = 0;
  // used holds the position after the minutes and, if seconds follow, after those. It must equal
  // the text's length, so "12:30x" and "12:30:" fail with 5 of 6 characters used. On a match,
  // 12:30 becomes the first sample's midnight plus 45000 s.
  const int got = std::sscanf(text.c_str(), "%2d:%2d%n:%2d%n", &h, &m, &used, &sec, &used);
  if (got < 2 || static_cast<size_t>(used) != text.size() || h > 23 || m > 59 || sec > 60) {
    return false;
  }
  *out = std::floor(firstWall / 86400) * 86400 + h * 3600 + m * 60 + sec;
  return true;
}

// A private folder for the run, removed at the end.
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    // The overload with an error code is used because an exception must not leave a destructor. An
    // empty path means that Create made no folder, so there is nothing to remove.
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  bool Create(std::string* error) {
    std::random_device random;
    std::error_code code;
    const fs::path base = fs::temp_directory_path(code);
    if (code) {
      *error = "no folder for temporary files: " + code.message();
      return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path candidate = base / ("kiv-plot-" + std::to_string(random()));
      // Gives false when the name already exists, and the loop tries another random one. path is
      // set only after a folder was really made here, so the destructor cannot delete one that
      // belongs to somebody else.
      if (fs::create_directory(candidate, code)) {
        fs::permissions(candidate, fs::perms::owner_all, code);
        path = candidate;
        return true;
      }
    }
    *error = "cannot create a temporary folder in " + base.string();
    return false;
  }
};

}  // namespace

int RunPlot(const Invocation& inv) {
  const PlotOptions& options = inv.plot;
  // The last three characters choose the picture format, "png" for "trend.png". The name must have
  // at least three, because the subtraction is unsigned.
  const std::string format = options.out.substr(options.out.size() - 3);
  std::ifstream in(options.log, std::ios::binary);
  if (!in)
    return Fail(kiv::kResultSystem, "cannot read " + options.log + ": " + std::strerror(errno));
  std::string error;
  kivtools::TagFile tags;
  if (!LoadTags(inv.tags, &tags, &error)) return Fail(kExitUsage, error);
  std::unique_ptr<TrendSource> source = OpenTrendSource(in, &error);
  if (!source) return Fail(kiv::kResultFailed, options.log + ": " + error);
  std::vector<TrendRow> rows;
  // Next returns false both at the end and on an error, and the error text tells them apart. The
  // rows are kept because they are passed over more than once: for each item's range, then for the
  // tables.
  for (TrendRow row; source->Next(&row, &error);) rows.push_back(row);
  if (!error.empty()) return Fail(kiv::kResultFailed, options.log + ": " + error);
  if (rows.empty()) return Fail(kiv::kResultFailed, options.log + ": the log holds no samples");
  const std::vector<std::string>& names = source->Names();

  // The time window.
  double from = rows.front().wallSeconds, to = rows.back().wallSeconds;
  if (!options.from.empty() && !ParseBound(options.from, rows.front().wallSeconds, &from)) {
    return Fail(kExitUsage,
                "--from " + options.from + ": give a time as the log writes it or HH:MM[:SS]");
  }
  if (!options.to.empty() && !ParseBound(options.to, rows.front().wallSeconds, &to)) {
    return Fail(kExitUsage,
                "--to " + options.to + ": give a time as the log writes it or HH:MM[:SS]");
  }
  if (to < from) return Fail(kExitUsage, "--to is before --from");

  // The items drawn: those asked for, in the log's order.
  std::vector<size_t> chosen;
  for (const auto& wanted : options.items) {
    const auto at = std::find(names.begin(), names.end(), wanted);
    if (at == names.end()) {
      std::string known;
      for (const auto& name : names) known += (known.empty() ? "" : ", ") + name;
      return Fail(kExitUsage, "--items: the log has no item " + wanted + " (it has " + known + ")");
    }
    chosen.push_back(static_cast<size_t>(at - names.begin()));
  }
  if (chosen.empty()) {
    for (size_t i = 0; i < names.size(); ++i) chosen.push_back(i);
  }
  // Sorting the indexes restores the log's order, and unique, which only sees neighbours, then
  // drops repeats: 2, 0, 2 becomes 0, 2.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());

  std::vector<PlotSeries> series;
  std::vector<size_t> columns;  // the log's item of each series
  size_t inWindow = 0, failedCount = 0;
  double first = 0, last = 0;
  for (const size_t i : chosen) {
    PlotSeries item;
    item.name = names[i];
    item.unit = i < source->Units().size() ? source->Units()[i] : "";
    // The log's own unit comes first; the tag file fills in only where the log gives none.
    if (item.unit.empty()) {
      if (const kivtools::Tag* tag = tags.Find(item.name)) item.unit = tag->unit;
    }
    bool any = false;
    for (const auto& row : rows) {
      if (row.wallSeconds < from || row.wallSeconds > to) continue;
      // A row may hold fewer values than there are names; a missing one counts as NaN, like a
      // failed reading. Both window bounds are inclusive.
      const double v = i < row.values.size() ? row.values[i] : NAN;
      if (std::isnan(v)) continue;
      item.min = any ? std::min(item.min, v) : v;
      item.max = any ? std::max(item.max, v) : v;
      any = true;
    }
    if (!any) {
      std::fprintf(stderr, "kiv: plot: %s has no numbers; it is left out\n", names[i].c_str());
      continue;
    }
    series.push_back(item);
    // series and columns grow together: entry k of one belongs to entry k of the other. The table
    // columns and panelOf depend on this.
    columns.push_back(i);
  }
  if (series.empty())
    return Fail(kiv::kResultFailed, options.log + ": no item has numbers to draw");

  const std::vector<PlotPanel> panels = PlanPanels(series);
  // The panel of each series: a failure is marked only where its item failed.
  std::vector<size_t> panelOf(series.size(), 0);
  for (size_t p = 0; p < panels.size(); ++p) {
    for (const size_t i : panels[p].items) panelOf[i] = p;
  }
  std::vector<bool> marked(panels.size(), false);
  WorkFolder folder;
  if (!folder.Create(&error)) return Fail(kiv::kResultSystem, error);
  std::FILE* data = std::fopen((folder.path / kDataFile).c_str(), "w");
  std::FILE* failed = std::fopen((folder.path / kFailedFile).c_str(), "w");
  if (data == nullptr || failed == nullptr) {
    if (data != nullptr) std::fclose(data);
    if (failed != nullptr) std::fclose(failed);
    return Fail(kiv::kResultSystem, "cannot write into " + folder.path.string());
  }
  for (const auto& row : rows) {
    if (row.wallSeconds < from || row.wallSeconds > to) continue;
    // first and last are the times of the samples really inside the window; they become the axis
    // ends when --from or --to is not given.
    if (inWindow == 0) first = row.wallSeconds;
    last = row.wallSeconds;
    ++inWindow;
    std::fprintf(data, "%.3f", row.wallSeconds);
    for (const size_t i : columns) {
      const double value = i < row.values.size() ? row.values[i] : NAN;
      // NaN is undefined to gnuplot: the item's line breaks there.
      if (std::isnan(value)) {
        std::fputs("\tNaN", data);
      } else {
        // 17 significant digits carry a double through text without loss.
        std::fprintf(data, "\t%.17g", value);
      }
    }
    std::fputs("\n", data);
    if (row.failed) {
      // Counts samples, not items, and includes a sample whose failed item is not drawn; such a
      // row gets NaN in each panel and leaves no mark.
      ++failedCount;
      std::vector<bool> inPanel(panels.size(), false);
      for (size_t k = 0; k < columns.size(); ++k) {
        const size_t i = columns[k];
        // A log without per-item results: the whole sample failed.
        if (i >= row.itemFailed.size() || row.itemFailed[i]) inPanel[panelOf[k]] = true;
      }
      std::fprintf(failed, "%.3f", row.wallSeconds);
      for (size_t p = 0; p < panels.size(); ++p) {
        std::fputs(inPanel[p] ? "\t1" : "\tNaN", failed);
        marked[p] = marked[p] || inPanel[p];
      }
      std::fputs("\n", failed);
    }
  }
  const bool writtenOk = std::ferror(data) == 0 && std::ferror(failed) == 0;
  std::fclose(data);
  std::fclose(failed);
  if (!writtenOk) return Fail(kiv::kResultSystem, "cannot write into " + folder.path.string());

  PlotPage page;
  page.format = format;
  page.width = options.width;
  // A height of 0 means it follows from the panels: two give 360 + 2 x 200 = 760.
  page.height =
      options.height != 0 ? options.height : static_cast<unsigned>(360 + 200 * panels.size());
  page.from = options.from.empty() ? first : from;
  page.to = options.to.empty() ? last : to;
  page.failedMarks = marked;
  const std::string firstDate = DateOf(page.from), lastDate = DateOf(page.to);
  page.xlabel =
      "local time, " + (firstDate == lastDate ? firstDate : firstDate + " to " + lastDate);
  page.title = options.title.empty() ? fs::path(options.log).filename().string() + ": " +
                                           Counted(inWindow, "sample") + ", " +
                                           std::to_string(failedCount) + " failed, " + firstDate
                                     : options.title;
  {
    // The enclosing block closes the stream, which flushes the script to disk before gnuplot reads
    // it.
    std::ofstream script(folder.path / kScriptFile);
    script << PlotScript(page, series, panels);
    if (!script) return Fail(kiv::kResultSystem, "cannot write into " + folder.path.string());
  }
  // Runs with the folder as working directory, so the script's bare file names are found there. A
  // negative status means the program could not be run, a positive one that it ran and failed.
  const int status = RunProgram({"gnuplot", kScriptFile}, folder.path.string(), &error);
  if (status < 0) {
    return Fail(kiv::kResultFailed,
                "cannot run gnuplot (" + error +
                    "); it comes with the Debian package gnuplot-nox, which scripts/setup "
                    "installs");
  }
  if (status != 0)
    return Fail(kiv::kResultFailed, "gnuplot failed with status " + std::to_string(status));
  std::error_code code;
  // Copied from here, not written by gnuplot, so a relative output path is resolved against the
  // tool's own directory and an existing picture is replaced only after a successful run.
  fs::copy_file(folder.path / ("trend." + format), options.out,
                fs::copy_options::overwrite_existing, code);
  if (code) return Fail(kiv::kResultSystem, "cannot write " + options.out + ": " + code.message());
  std::printf("plotted %zu samples (%zu failed) of %zu items in %zu %s into %s\n", inWindow,
              failedCount, series.size(), panels.size(), panels.size() == 1 ? "panel" : "panels",
              options.out.c_str());
  return kExitOk;
}

}  // namespace kivcli
