/*
 * Runs the watch from parsed arguments to exit status. Items become address blocks, and in each
 * slot of a fixed time grid one read job fills a Sample, which goes to the table and to the open
 * logs. A failed sample is kept as a row, and a lost line is tried again at later slots without
 * ending the loop. The interrupt handler shares a mutex, a condition variable and a stop flag with
 * the loop, so Ctrl-C ends a wait as well as a running job. The interrupt and notice handlers both
 * refer to locals of RunWatch and have to be taken out before it returns.
 */
#include "CliWatch.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <kiv/KivErrors.h>
#include <kiv/KivPlatform.h>
#include "CliExplain.h"
#include "CliInterrupt.h"
#include "CliLog.h"
#include "CliOptions.h"
#include "CliSession.h"
#include "CliSystem.h"
#include "CliWatchTable.h"

namespace kivcli {

namespace {

using Clock = std::chrono::steady_clock;

// The table is drawn at most this often, however short the interval.
constexpr auto kRedrawPause = std::chrono::milliseconds(100);

// Where the watch's text goes, and the notices the library shows while the
// line is away (kept, not printed: one line tells of the loss).
struct Outputs {
  bool table = false;
  std::vector<std::unique_ptr<SampleLog>> logs;
  std::string notice;
  size_t drawn = 0;  // lines of the table on the screen
  Clock::time_point lastDraw;
};

// Handed to the library as a plain function, so the Outputs arrive through `context`. A later
// notice replaces an earlier one, and null strings count as empty.
void KeepNotice(void* context, const char* caption, const char* text) {
  static_cast<Outputs*>(context)->notice =
      std::string(caption != nullptr ? caption : "") + ": " + (text != nullptr ? text : "");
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

// Reads all blocks in one job. Readings keep the order of `blocks`, since the table matches them
// to items by position. A failed job gives a sample with text and no readings, while an error of a
// single item stays in that reading's return code.
Sample TakeSample(Session& session, std::vector<KivVarAdrBlock>& blocks, uint64_t number) {
  Sample sample;
  sample.number = number;
  sample.time = WallClock::now();
  JobData job(kJobReadVar);
  job.masterAddress = session.Master();
  job.stationAddress = session.Station();
  job.data.readVar.varAddresses = blocks.data();
  job.data.readVar.varCount = static_cast<uint32_t>(blocks.size());
  sample.outcome = session.JobOutcome(session.Manager().ReadVar(&job), job);
  const KivVarValueBlock* values = job.data.readVar.varValues;
  // Success without values is turned into a failure, so the loop below never reads through null.
  if (sample.outcome.Ok() && values == nullptr) sample.outcome.result = kiv::kResultFailed;
  if (!sample.outcome.Ok()) {
    sample.text = DescribeFailure(sample.outcome);
    return sample;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The records are byte-packed: members are copied out one by one.
    Reading reading;
    reading.returnCode = values[i].returnCode;
    reading.transportSize = values[i].transportSize;
    reading.length = values[i].length;
    if (values[i].data != nullptr) {
      reading.bytes.assign(values[i].data, values[i].data + values[i].byteCount);
    }
    sample.readings.push_back(std::move(reading));
  }
  return sample;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// With an interval of 1000 ms and slot 0 done, an end at 300 ms gives slot 1; an end at 2300 ms
// has begun slots up to 2, so slot 3 is next; an end at exactly 2000 ms gives slot 2, which is due
// at that moment.
uint64_t NextSlot(uint64_t done, std::chrono::nanoseconds sinceStart,
                  std::chrono::nanoseconds interval) {
  // Also keeps the division below from dividing by zero.
  if (interval.count() <= 0) return done + 1;
  const auto begun = static_cast<uint64_t>(sinceStart / interval);  // slots begun by now
  const bool onBoundary = sinceStart % interval == std::chrono::nanoseconds(0);
  const uint64_t firstNotBegun = onBoundary ? begun : begun + 1;
  return std::max(done + 1, firstNotBegun);
}

int RunWatch(const Invocation& inv) {
  const WatchOptions& options = inv.watch;
  std::vector<WatchItem> items;
  for (const auto& text : inv.items) {
    WatchItem item;
    std::string error;
    if (!ParseWatchItem(text, &item, &error)) {
      std::fprintf(stderr, "kiv: %s\n", error.c_str());
      return kExitUsage;
    }
    items.push_back(item);
  }
  std::vector<KivVarAdrBlock> blocks;
  for (const auto& item : items) blocks.push_back(item.block);

  LineOptions line = inv.line;
  line.fast = !options.libraryTiming;
  line.json = false;  // the rows carry the results; nothing else is printed as JSON
  Session session(line);

  Outputs out;
  std::string error;
  const bool rowsOnStdout = options.csv == "-" || options.jsonl == "-";
  // The table redraws its own lines, so it and rows on standard output exclude each other.
  out.table = !inv.line.json && !rowsOnStdout && StandardOutputIsTerminal();
  bool opened = (options.csv.empty() || OpenLog(options.csv, false, items, &out, &error)) &&
                (options.jsonl.empty() || OpenLog(options.jsonl, true, items, &out, &error));
  // Without a terminal and without a log the rows go to standard output.
  if (opened && !out.table && options.csv.empty() && options.jsonl.empty())
    opened = OpenLog("-", inv.line.json, items, &out, &error);
  if (!opened) {
    std::fprintf(stderr, "kiv: watch: %s\n", error.c_str());
    return kiv::kResultSystem;
  }
  // Messages go beside the rows, never into them.
  std::FILE* messages = out.table ? stdout : stderr;

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  // Set before the line is opened, so an interrupt can also end a dial in progress. `stop` changes
  // under the mutex, so the loop cannot miss it between testing it and going to sleep. The handler
  // refers to locals, so each return from here on removes it first.
  InterruptWatch::SetHandler([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    session.Manager().TerminateJob();
    KivAbandonModemDial();
  });

  Outcome opening;
  if (!session.Open(&opening, &error) || !opening.Ok()) {
    InterruptWatch::SetHandler(nullptr);
    session.Close();
    if (!error.empty()) {
      std::fprintf(stderr, "kiv: %s\n", error.c_str());
      return kExitUsage;
    }
    const std::string failure = DescribeLineFailure(session, inv.line.port, opening);
    std::fprintf(stderr, "kiv: %s\n", failure.c_str());
    return ExitStatusFor(opening, InterruptWatch::Interrupted());
  }
  KivSetNoticeHandler(&KeepNotice, &out);

  WatchTable table(items);
  WatchStatus status;
  status.intervalMs = options.intervalMs;
  const auto interval = std::chrono::milliseconds(options.intervalMs);
  const Clock::time_point start = Clock::now();
  const bool limitedTime = options.durationS > 0;
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(limitedTime ? options.durationS : 0));
  bool lineAway = false;
  bool written = true;
  uint64_t succeeded = 0;
  Outcome lastFailure;
  uint64_t slot = 0;
  Clock::time_point firstBegun = start;
  std::string message;

  for (;;) {
    const Clock::time_point due = start + slot * interval;
    if (limitedTime && due >= end) break;
    if (options.count > 0 && status.samples >= options.count) break;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Returns at once when the slot is already due or stop is set; the predicate covers spurious
      // wakeups and an interrupt that came before the wait.
      wake.wait_until(lock, due, [&] { return stop; });
      if (stop) break;
    }
    // While the line stays away no sample is taken, so these slots count neither as samples nor as
    // failures nor toward --count. When it is back, the sample is taken in this same slot.
    if (lineAway) {
      // Tried once per slot, quietly; it took its sample's place.
      if (session.Manager().EstablishConnection() == kiv::kResultOk) {
        lineAway = false;
        status.line.clear();
        if (!out.table) std::fprintf(messages, "kiv: watch: the line is back\n");
      }
    }
    if (!lineAway) {
      const Clock::time_point begun = Clock::now();
      Sample sample = TakeSample(session, blocks, status.samples + 1);
      if (InterruptWatch::Interrupted()) break;  // the terminated job is not a sample
      if (!sample.outcome.Ok() && sample.outcome.code == kiv::kErrNotConnected &&
          sample.outcome.result == kiv::kResultFailed) {
        // The line was reset after a failure and did not come back.
        lineAway = true;
        // Cleared so that `why` below comes from this attempt. If the connection returns at once,
        // the read is repeated under the same number and the failed try is not counted.
        out.notice.clear();
        if (session.Manager().EstablishConnection() == kiv::kResultOk) {
          lineAway = false;
          sample = TakeSample(session, blocks, status.samples + 1);
        } else {
          const std::string why = out.notice.empty()
                                      ? DescribeFailure(session.ManagerOutcome(kiv::kResultFailed))
                                      : out.notice;
          sample.text = "the line went away: " + why;
          status.line = "line away since " + ClockTime(sample.time) + ": " + why;
          if (!out.table) {
            message =
                "kiv: watch: the line went away (" + why + "); trying again at every interval";
          }
        }
      }
      ++status.samples;
      if (status.samples == 1) firstBegun = begun;
      // Measured start to start, so three samples begun at 0, 1 and 2 s span 2 s and give 2 / 2 =
      // 1.00 per second.
      status.spanS = Seconds(begun - firstBegun);
      if (sample.outcome.Ok()) {
        ++succeeded;
      } else {
        ++status.failed;
        lastFailure = sample.outcome;
        status.lastFailure = ClockTime(sample.time) + ": " + sample.text;
      }
      table.Add(sample);
      for (auto& log : out.logs) {
        log->Write(sample);
        // Stays false once a log has failed; the remaining logs still get this row before the loop
        // ends.
        written = written && log->Good();
      }
      // Told after the row that shows it has been written.
      if (!message.empty()) std::fprintf(messages, "%s\n", message.c_str());
      message.clear();
      if (!written) break;
    }
    const Clock::time_point now = Clock::now();
    status.elapsedS = Seconds(now - start);
    if (out.table && now - out.lastDraw >= kRedrawPause) {
      Draw(&out, table.Render(status, static_cast<size_t>(TerminalColumns())));
    }
    slot = NextSlot(slot, now - start, interval);
  }

  InterruptWatch::SetHandler(nullptr);
  status.elapsedS = Seconds(Clock::now() - start);
  // Drawn whatever the redraw pause, so the last sample is on the screen.
  if (out.table) Draw(&out, table.Render(status, static_cast<size_t>(TerminalColumns())));
  KivSetNoticeHandler(nullptr, nullptr);
  session.Close();
  out.logs.clear();
  if (!written) {
    std::fprintf(stderr, "kiv: watch: a log could not be written: %s\n", std::strerror(errno));
    return kiv::kResultSystem;
  }
  for (const auto& text : table.Summary(status)) std::fprintf(messages, "%s\n", text.c_str());
  for (const auto& text : session.StationViolations()) {
    std::fprintf(stderr, "kiv: the station saw a broken rule: %s\n", text.c_str());
  }
  std::fflush(stdout);
  // A watch ends by its count, its duration or Ctrl-C; it failed only when no
  // sample succeeded.
  if (status.samples > 0 && succeeded == 0) return ExitStatusFor(lastFailure, false);
  return kExitOk;
}

}  // namespace kivcli
