/*
 * Asks the addresses of a range one after another for their FDL status and gathers those that
 * answer. ParseScanRange settles the bounds before a job runs; Scan then sends one job per address
 * through the session's manager, skipping the session's own master address. A silent address moves
 * the loop on, while another kind of failure ends the scan with that outcome. An answer goes into
 * a JSON array and, in text mode, is also printed at once, so after the loop the report's lines
 * are replaced by a summary.
 */
#include "CliScan.h"

#include <cstdio>

#include "CliExplain.h"
#include "CliHex.h"
#include "CliInterrupt.h"
#include "CliProgress.h"
#include "CliSession.h"
#include "CliTrace.h"

namespace kivcli {

namespace {

constexpr uint32_t kHighestAddress = 254;
constexpr int64_t kScanTimeoutMs = 50;

// The line of progress on standard error, redrawn in place.
class ScanProgress {
 public:
  explicit ScanProgress(bool draw) : draw_(draw) {}
  ~ScanProgress() { Erase(); }
  ScanProgress(const ScanProgress&) = delete;
  ScanProgress& operator=(const ScanProgress&) = delete;

  void Show(uint32_t address, uint32_t done, uint32_t total, uint32_t answered) {
    if (!draw_) return;
    const std::string text = "kiv: scan: asking station " + std::to_string(address) + " (" +
                             std::to_string(done) + " of " + std::to_string(total) + "), " +
                             std::to_string(answered) + " answered";
    // The text is padded to the width of the previous one, so a shorter text covers the tail of a
    // longer one: 60 characters after 62 get two blanks.
    std::fprintf(stderr, "\r%-*s", static_cast<int>(shown_), text.c_str());
    std::fflush(stderr);
    shown_ = text.size();
  }
  // shown_ is zero when nothing stands on the line, so repeated calls and the one from the
  // destructor do nothing; with drawing off it stays zero.
  void Erase() {
    if (shown_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    std::fflush(stderr);
    shown_ = 0;
  }

 private:
  bool draw_;
  size_t shown_ = 0;
};

}  // namespace

// A non-empty text replaces from and to. "2-10" gives 2 and 10; "7" has no dash, so low and high
// are both "7". The two outputs may already be changed when the function returns false.
bool ParseScanRange(const std::string& text, uint32_t from, uint32_t to, uint32_t* first,
                    uint32_t* last, std::string* error) {
  *first = from;
  *last = to;
  if (!text.empty()) {
    const size_t dash = text.find('-');
    const std::string low = text.substr(0, dash);
    const std::string high = dash == std::string::npos ? low : text.substr(dash + 1);
    if (!ParseNumber(low, kHighestAddress, first) || !ParseNumber(high, kHighestAddress, last)) {
      *error = "scan: the range '" + text + "' is not N or FROM-TO of addresses 0..254, e.g. 2-10";
      return false;
    }
  }
  // An empty text leaves from and to unparsed, so their limit is checked here.
  if (*first > kHighestAddress || *last > kHighestAddress) {
    *error = "scan: station addresses are 0..254";
    return false;
  }
  if (*first > *last) {
    *error = "scan: the range " + std::to_string(*first) + "-" + std::to_string(*last) +
             " is empty (FROM above TO)";
    return false;
  }
  return true;
}

LineOptions ScanLineOptions(const LineOptions& line) {
  LineOptions scan = line;
  scan.fast = true;
  // A negative timeout stands for one not given; zero or more is kept.
  if (scan.timeout < 0) scan.timeout = kScanTimeoutMs;
  // One attempt per address; a --timing of the user's comes later and wins.
  scan.timings.insert(scan.timings.begin(), "maxStatusTimeouts=0");
  return scan;
}

Outcome Scan(Session& session, const Invocation& inv, Report* report) {
  uint32_t first = 0, last = 0;
  std::string error;
  Outcome outcome;
  if (!ParseScanRange(inv.scanRange, inv.scanFrom, inv.scanTo, &first, &last, &error)) {
    outcome.result = -1;
    report->lines.push_back(error);
    report->json["usageError"] = error;
    return outcome;
  }
  ScanProgress progress(!inv.line.json && StandardErrorIsTerminal());
  nlohmann::json stations = nlohmann::json::array();
  // The comparison counts as 1 when the master's own address lies in the range, as the loop skips
  // it: 0-10 with master 0 makes 11 - 1 = 10.
  const uint32_t total = last - first + 1 - (session.Master() >= first && session.Master() <= last);
  uint32_t done = 0;
  Outcome lastFailure;
  for (uint32_t address = first; address <= last && !InterruptWatch::Interrupted(); ++address) {
    if (address == session.Master()) continue;
    progress.Show(address, ++done, total, static_cast<uint32_t>(stations.size()));
    JobData job(kJobFdlStatus);
    job.masterAddress = session.Master();
    job.stationAddress = static_cast<uint8_t>(address);
    Outcome one = session.JobOutcome(session.Manager().FdlStatus(&job), job);
    if (!one.Ok()) {
      // Kept for the end: it supplies the outcome when nobody answers, and the code after an
      // interrupt. A terminated job goes back to the loop condition, where an interrupt ends the
      // scan with its summary.
      lastFailure = one;
      // Silence is the answer of an empty address; anything else ends the scan.
      if (StationWasSilent(one) || one.result == kiv::kResultTerminated) continue;
      progress.Erase();
      return one;
    }
    const uint8_t status = job.data.fdl.fdlStatus;
    stations.push_back(
        {{"address", address}, {"fdlStatus", status}, {"stationType", StationTypeName(status)}});
    // The progress line goes first, since standard output may share the terminal; the flush below
    // hands the station to a piped reader at once.
    progress.Erase();
    const std::string line = "station " + std::to_string(address) + " answered: FDL status " +
                             Hex8(status) + ", station " + StationTypeName(status);
    report->lines.push_back(line);
    if (!inv.line.json) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  progress.Erase();
  report->json["from"] = first;
  report->json["to"] = last;
  report->json["asked"] = done;
  report->json["stations"] = stations;
  // The lines went out as the stations answered; the summary follows them.
  report->lines.clear();
  report->lines.push_back(std::to_string(stations.size()) + " of " +
                          Counted(done, "address", "addresses") + " (" + std::to_string(first) + "-" + std::to_string(last) +
                          ") answered");
  if (InterruptWatch::Interrupted()) {
    outcome.result = kiv::kResultTerminated;
    outcome.code = lastFailure.code;
  } else if (stations.empty()) {
    outcome = lastFailure;
    // With the master's address as the whole range no job ran and lastFailure is still untouched,
    // yet a scan without an answer has to fail.
    if (outcome.Ok()) outcome.result = kiv::kResultFailed;
    const uint64_t noise = session.Watch().NoiseBytes();
    const bool noisy = noise > 0 && session.Watch().StationFrames() == 0;
    outcome.note = "no station answered at the addresses " + std::to_string(first) + "-" +
                   std::to_string(last) +
                   (noisy ? ", but " + Counted(noise, "byte") +
                                " of noise arrived (--trace shows them), as when the "
                                "stations talk at another baud rate or parity"
                          : "") +
                   "; check the baud rate (--baud " + std::to_string(inv.line.baud) +
                   "), parity (--parity " + inv.line.parity + "), data and stop bits (" +
                   std::to_string(inv.line.dataBits) + "/" + std::to_string(inv.line.stopBits) +
                   ") and the cable";
  }
  return outcome;
}

}  // namespace kivcli
