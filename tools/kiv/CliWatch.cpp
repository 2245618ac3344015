#include "CliWatch.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <kiv/KivErrors.h>
#include <kiv/KivPlatform.h>
#include "CliExplain.h"
#include "CliInterrupt.h"
#include "CliLog.h"
#include "CliNetwork.h"
#include "CliOptions.h"
#include "CliSession.h"
#include "CliSystem.h"
#include "CliTerminal.h"
#include "CliWatchPlan.h"
#include "CliWatchSampler.h"
#include "CliWatchTable.h"
#include "SampleGrid.h"

namespace kivcli {

namespace {

using Clock = kivtools::SampleGrid::Clock;

// The table is drawn at most this often, however short the interval.
constexpr auto kRedrawPause = std::chrono::milliseconds(100);

// Where the watch's text goes.
struct Outputs {
  bool table = false;
  std::vector<std::unique_ptr<SampleLog>> logs;
  size_t drawn = 0;  // lines of the table on the screen
  Clock::time_point lastDraw;
};

void KeepNotice(void* context, const char* caption, const char* text) {
  static_cast<NoticeKeeper*>(context)->Keep(std::string(caption != nullptr ? caption : "") + ": " +
                                            (text != nullptr ? text : ""));
}

// Moves up by the number of lines drawn last time, so each line must fill one screen row: a
// wrapped line would leave old rows above the table. That is why callers render to the terminal's
// width.
void Draw(Outputs* out, const std::vector<std::string>& lines) {
  std::string text;
  // Back to the table's first line; everything below it is redrawn.
  if (out->drawn > 0) text += "\x1b[" + std::to_string(out->drawn) + "A";
  text += "\r\x1b[J";
  for (const auto& line : lines) text += line + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  out->drawn = lines.size();
  out->lastDraw = Clock::now();
}

// A log into a file, or onto standard output for "-".
bool OpenLog(const std::string& path, bool jsonLines, const std::vector<WatchItem>& items,
             Outputs* out, std::string* error) {
  std::FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // Standard output is not the log's own: it is still flushed after the logs are gone.
  const bool own = file != stdout;
  if (jsonLines) {
    out->logs.push_back(std::make_unique<JsonLinesLog>(file, own, items));
  } else {
    out->logs.push_back(std::make_unique<CsvLog>(file, own, items));
  }
  return true;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One line of the watch: its session and what samples it.
struct LineRun {
  WatchLinePlan plan;
  std::unique_ptr<Session> session;
  std::unique_ptr<SessionLink> link;
  std::unique_ptr<LineSampler> sampler;
};

// Every line once; several lines side by side, each on its own manager.
std::vector<LinePart> SampleLines(std::vector<LineRun>& lines) {
  std::vector<LinePart> parts(lines.size());
  if (lines.size() == 1) {
    parts[0] = lines[0].sampler->Sample();
    return parts;
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < lines.size(); ++i) {
    threads.emplace_back([&parts, &lines, i] { parts[i] = lines[i].sampler->Sample(); });
  }
  for (auto& thread : threads) thread.join();
  return parts;
}

// The totals and the rows: what every sample, taken or missed, goes through.
class Recorder {
 public:
  Recorder(const std::vector<WatchItem>& items, Outputs* out, uint32_t intervalMs)
      : table_(items), out_(out) {
    status_.intervalMs = intervalMs;
  }

  // False once a log could not be written.
  bool Record(Sample sample, Clock::time_point begun) {
    ++status_.samples;
    sample.number = status_.samples;
    if (status_.samples == 1) firstBegun_ = begun;
    status_.spanS = Seconds(begun - firstBegun_);
    if (sample.outcome.Ok()) {
      ++succeeded_;
    } else {
      ++status_.failed;
      lastFailure_ = sample.outcome;
      status_.lastFailure = ClockTime(sample.time) + ": " + sample.text;
    }
    table_.Add(sample);
    for (auto& log : out_->logs) {
      log->Write(sample);
      written_ = written_ && log->Good();
    }
    return written_;
  }

  WatchStatus& Status() { return status_; }
  WatchTable& Table() { return table_; }
  bool Written() const { return written_; }
  uint64_t Succeeded() const { return succeeded_; }
  const Outcome& LastFailure() const { return lastFailure_; }

 private:
  WatchTable table_;
  Outputs* out_;
  WatchStatus status_;
  Clock::time_point firstBegun_;
  uint64_t succeeded_ = 0;
  Outcome lastFailure_;
  bool written_ = true;
};

std::string AwayText(const std::vector<LineRun>& lines, WallClock::time_point since) {
  std::string text;
  for (const auto& line : lines) {
    if (!line.sampler->Away()) continue;
    text += (text.empty() ? "" : "; ") + std::string("line ") + line.plan.label + " away since " +
            ClockTime(since) + ": " + line.sampler->AwayReason();
  }
  return text;
}

}  // namespace

uint64_t NextSlot(uint64_t done, std::chrono::nanoseconds sinceStart,
                  std::chrono::nanoseconds interval) {
  const kivtools::SampleGrid grid(Clock::time_point(),
                                  std::chrono::duration_cast<Clock::duration>(interval));
  return grid.Next(done,
                   Clock::time_point() + std::chrono::duration_cast<Clock::duration>(sinceStart));
}

int RunWatch(const Invocation& inv) {
  const WatchOptions& options = inv.watch;
  kivtools::TagFile tags;
  std::vector<WatchItem> items;
  std::vector<WatchLinePlan> plans;
  std::string error;
  Clock::duration duration{};
  if (!LoadTags(inv.tags, &tags, &error) || !PlanWatch(inv, tags, &items, &plans, &error) ||
      !kivtools::SampleGrid::Seconds(options.durationS, &duration, &error)) {
    std::fprintf(stderr, "kiv: watch: %s\n", error.c_str());
    return kExitUsage;
  }

  Outputs out;
  const bool rowsOnStdout = options.csv == "-" || options.jsonl == "-";
  // A terminal that cannot move the cursor gets the rows, as a pipe does.
  out.table = !inv.line.json && !rowsOnStdout && StandardOutputIsTerminal() &&
              !TerminalIsDumb(std::getenv("TERM"));
  bool opened = (options.csv.empty() || OpenLog(options.csv, false, items, &out, &error)) &&
                (options.jsonl.empty() || OpenLog(options.jsonl, true, items, &out, &error));
  // Without a table and without a log the rows go to standard output.
  if (opened && !out.table && options.csv.empty() && options.jsonl.empty())
    opened = OpenLog("-", inv.line.json, items, &out, &error);
  if (!opened) {
    std::fprintf(stderr, "kiv: watch: %s\n", error.c_str());
    return kiv::kResultSystem;
  }
  // Messages go beside the rows, never into them.
  std::FILE* messages = out.table ? stdout : stderr;

  NoticeKeeper notices;
  std::vector<LineRun> lines;
  for (const auto& plan : plans) {
    LineOptions line = plan.line;
    line.fast = !options.libraryTiming;
    line.json = false;  // the rows carry the results; nothing else is printed as JSON
    LineRun run{plan, std::make_unique<Session>(line), nullptr, nullptr};
    // The hook is one per process: with one line it also measures the
    // round trip for the hint of a silent station.
    run.session->TakeFrameHook(line.trace || plans.size() == 1);
    run.link = std::make_unique<SessionLink>(run.session.get(), &notices);
    run.sampler = std::make_unique<LineSampler>(plan, items, run.link.get());
    lines.push_back(std::move(run));
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  InterruptWatch::SetHandler([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    for (auto& line : lines) line.link->Terminate();
    KivAbandonModemDial();
  });
  auto closeAll = [&] {
    InterruptWatch::SetHandler(nullptr);
    KivSetNoticeHandler(nullptr, nullptr);
    for (auto& line : lines) line.session->Close();
  };

  for (auto& line : lines) {
    Outcome opening;
    if (!line.session->Open(&opening, &error) || !opening.Ok()) {
      closeAll();
      if (!error.empty()) {
        std::fprintf(stderr, "kiv: %s\n", error.c_str());
        return kExitUsage;
      }
      std::string failure = DescribeLineFailure(*line.session, line.plan.line.port, opening);
      if (lines.size() > 1) failure = "line " + line.plan.label + ": " + failure;
      std::fprintf(stderr, "kiv: %s\n", failure.c_str());
      return ExitStatusFor(opening, InterruptWatch::Interrupted());
    }
  }
  KivSetNoticeHandler(&KeepNotice, &notices);

  Recorder recorder(items, &out, options.intervalMs);
  WatchStatus& status = recorder.Status();
  const Clock::time_point start = Clock::now();
  const WallClock::time_point wallStart = WallClock::now();
  const kivtools::SampleGrid grid(start, std::chrono::milliseconds(options.intervalMs));
  const bool limitedTime = options.durationS > 0;
  const Clock::time_point end = start + duration;
  auto wallOf = [&](Clock::time_point t) {
    return wallStart + std::chrono::duration_cast<WallClock::duration>(t - start);
  };
  auto more = [&](Clock::time_point due) {
    return !(limitedTime && due >= end) && !(options.count > 0 && status.samples >= options.count);
  };
  WallClock::time_point awaySince;
  uint64_t slot = 0;
  std::vector<bool> hinted(lines.size(), false);

  for (;;) {
    const Clock::time_point due = grid.Due(slot);
    if (!more(due)) break;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_until(lock, due, [&] { return stop; });
      if (stop) break;
    }
    const Clock::time_point begun = Clock::now();
    const WallClock::time_point wallBegun = WallClock::now();
    const bool wasAway = !AwayText(lines, wallBegun).empty();
    const std::vector<LinePart> parts = SampleLines(lines);
    if (InterruptWatch::Interrupted()) break;  // the terminated job is not a sample
    Sample sample = MergeParts(0, wallBegun, items.size(), parts);
    if (!wasAway) awaySince = wallBegun;
    status.line = AwayText(lines, awaySince);
    if (!recorder.Record(sample, begun)) break;
    // A station silent behind a device server: the hint read gives, once a
    // line, with the round trip measured.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (hinted[i] || parts[i].outcome.Ok() || !StationWasSilent(parts[i].outcome) ||
          !IsNetworkPort(lines[i].plan.line.port)) {
        continue;
      }
      hinted[i] = true;
      LineOptions silent = lines[i].plan.line;
      silent.station =
          lines[i].plan.stations.empty() ? silent.station : lines[i].plan.stations.front().station;
      for (size_t k = 0; k < parts[i].readings.size() && k < parts[i].items.size(); ++k) {
        if (parts[i].readings[k].failure.empty()) continue;
        silent.station = items[parts[i].items[k]].station.value_or(silent.station);
        break;
      }
      const std::string hint = (lines.size() > 1 ? "line " + lines[i].plan.label + ": " : "") +
                               SilentStationHint(silent, lines[i].session->RoundTripMs());
      if (out.table) {
        status.hint += (status.hint.empty() ? "" : "; ") + hint;
      } else {
        std::fprintf(messages, "kiv: watch: %s\n", hint.c_str());
      }
    }
    // Told after the row that shows it has been written.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].event.empty() || out.table) continue;
      std::fprintf(messages, "kiv: watch: the line %s%s\n",
                   lines.size() > 1 ? (lines[i].plan.label + " ").c_str() : "",
                   parts[i].event.c_str());
    }
    const Clock::time_point now = Clock::now();
    const uint64_t next = grid.Next(slot, now);
    // The slots a failed sample took are rows too, so that the log shows the
    // time without values.
    for (uint64_t missed = slot + 1; !sample.outcome.Ok() && missed < next; ++missed) {
      if (!more(grid.Due(missed))) break;
      const Sample row =
          MissedSample(0, wallOf(grid.Due(missed)), sample.outcome,
                       "not sampled: the sample before took this slot (" + sample.text + ")");
      if (!recorder.Record(row, grid.Due(missed))) break;
    }
    if (!recorder.Written()) break;
    status.elapsedS = Seconds(now - start);
    if (out.table && now - out.lastDraw >= kRedrawPause) {
      Draw(&out, recorder.Table().Render(status, static_cast<size_t>(TerminalColumns())));
    }
    slot = next;
  }

  InterruptWatch::SetHandler(nullptr);
  status.elapsedS = Seconds(Clock::now() - start);
  if (out.table) {
    Draw(&out, recorder.Table().Render(status, static_cast<size_t>(TerminalColumns())));
  }
  closeAll();
  out.logs.clear();
  if (!recorder.Written()) {
    std::fprintf(stderr, "kiv: watch: a log could not be written: %s\n", std::strerror(errno));
    return kiv::kResultSystem;
  }
  // On the terminal the summary keeps to its width as the table did.
  const size_t width = out.table ? static_cast<size_t>(TerminalColumns()) : 0;
  for (const auto& text : recorder.Table().Summary(status)) {
    for (const auto& line : WrapText(text, width, 2)) std::fprintf(messages, "%s\n", line.c_str());
  }
  for (auto& line : lines) {
    for (const auto& text : line.session->StationViolations()) {
      std::fprintf(stderr, "kiv: the station saw a broken rule: %s\n", text.c_str());
    }
  }
  std::fflush(stdout);
  // A watch ends by its count, its duration or Ctrl-C; it failed only when no
  // sample succeeded.
  if (status.samples > 0 && recorder.Succeeded() == 0) {
    return ExitStatusFor(recorder.LastFailure(), false);
  }
  return kExitOk;
}

}  // namespace kivcli
