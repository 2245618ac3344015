// The link under conditions of its own, against the simulated station pacing
// the line at 115200 baud: a bursty line (a USB adapter that hands bytes over
// 64 at a time with a pause after each burst), a modem line in CRC mode (no
// polls, no short acknowledgements), and what the library itself spends per
// request cycle once the line, the mandated pauses and the simulator's own
// lateness are taken out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchJobs.h"
#include "BenchReport.h"
#include "BenchRig.h"
#include "KivFrameTrace.h"
#include "PacedTransfer.h"

namespace kivbench {

namespace {

constexpr uint32_t kBaud = 115200;
constexpr size_t kBurstBytes = 64;
constexpr double kBurstTarget = 0.97;
constexpr double kCrcTarget = 0.99;
constexpr double kCrcPayloadTarget = 0.78;
constexpr double kCycleTargetMs = 0.10;
// The pause the master keeps between a request's acknowledgement and its first
// poll.
constexpr double kFirstPollPauseMs = 5.0;

const Bytes& BlockName() {
  static const Bytes name{'L', 'I', 'N', 'K'};
  return name;
}

enum class LineKind { kBursty, kCrcModem, kPlain };

struct Measured {
  double wallMs = 0;
  double boundMs = 0;  // line time, mandated pauses and the burst pauses
  double lateMs = 0;   // the simulator's own lateness
  double burstPauseMs = 0;
  uint32_t requests = 0;
  double payloadBytes = 0;
  std::vector<double> cycleMs;  // the library's time in each request cycle
};

// When the library wrote each of its frames, on the steady clock (ns), through
// the frame trace: the time a frame was handed to the line, before the
// station's thread woke to read it.
class WriteTimes {
 public:
  WriteTimes() { KivSetFrameTrace(&WriteTimes::Seen, this); }
  ~WriteTimes() { KivSetFrameTrace(nullptr, nullptr); }
  WriteTimes(const WriteTimes&) = delete;
  WriteTimes& operator=(const WriteTimes&) = delete;
  const std::vector<uint64_t>& Ns() const { return ns_; }

 private:
  static void Seen(void* context, int fromMaster, const uint8_t* bytes, uint32_t /*count*/) {
    if (!fromMaster || (bytes[0] != 0x68 && bytes[0] != 0x10)) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    static_cast<WriteTimes*>(context)->ns_.push_back(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  }
  std::vector<uint64_t> ns_;
};

// The library's time in each request cycle: for each request and poll of the
// master, the time from the end of the station's frame before it to its write,
// less the pause the master must keep there (the first poll's, a later poll's
// interval, the idle sleep before the run's first request). The station's
// lateness in sending is before that end and its lateness in reading after
// the write, so neither is counted.
std::vector<double> CycleTimes(const std::vector<kivsim::LoggedFrame>& log,
                               const std::vector<uint64_t>& writeNs, const TimingData& timing) {
  std::vector<double> cycles;
  const kivsim::LoggedFrame* lastStation = nullptr;
  bool polled = false;  // the cycle under way has polled already
  size_t written = 0;   // the master's frames seen so far
  for (const kivsim::LoggedFrame& f : log) {
    if (f.bytes.empty()) continue;
    if (!f.fromMaster) {
      lastStation = &f;
      continue;
    }
    const bool request = f.bytes[0] == 0x68;
    const bool poll = f.bytes[0] == 0x10;
    if (!request && !poll) continue;
    if (written >= writeNs.size()) break;  // the trace and the log disagree
    const uint64_t at = writeNs[written++];
    double pauseMs = 0;
    if (request) {
      if (cycles.empty()) pauseMs = timing.idleSleep.load();
      cycles.push_back(0);
      polled = false;
    } else {
      pauseMs = polled ? static_cast<double>(timing.pollInterval.load()) : kFirstPollPauseMs;
      polled = true;
    }
    if (lastStation == nullptr || cycles.empty() || at < lastStation->atNs) continue;
    const double gapMs = static_cast<double>(at - lastStation->atNs) / 1e6;
    cycles.back() += std::max(0.0, gapMs - pauseMs);
  }
  return cycles;
}

double Mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One transfer of the run's block in `direction` on a line of `kind`; false
// (reported on the state) when it failed or the master broke a rule.
bool Measure(benchmark::State& state, LineKind kind, Direction direction, double pauseMs,
             Measured* m) {
  RigOptions options;
  options.stationOptions = [&](kivsim::StationOptions& so) {
    if (kind == LineKind::kBursty) {
      so.burstBytes = kBurstBytes;
      so.burstPauseMs = pauseMs;
    } else if (kind == LineKind::kCrcModem) {
      so.modem = true;
      so.crcMode = true;
    }
  };
  if (kind == LineKind::kCrcModem) {
    options.configure = [](ConfigData& config) {
      config.comConfig->modem = true;
      config.comConfig->modemConfig->linkMode = 0;
      config.timing->modemResponseTimeout = 1000;
    };
  }
  PacedTransfer run(direction, BlockName(), kBaud, options);
  if (!run.Ready(state)) return false;
  WriteTimes writes;
  if (!run.Run(state) || !RulesKept(state, run.rig())) return false;
  // Every frame of the station pauses after each full burst but its last.
  for (const kivsim::LoggedFrame& f : run.rig().station().Log()) {
    if (!f.fromMaster && kind == LineKind::kBursty && !f.bytes.empty())
      m->burstPauseMs += static_cast<double>((f.bytes.size() - 1) / kBurstBytes) * pauseMs;
  }
  m->wallMs = run.WallMs();
  m->boundMs = run.BoundMs() + m->burstPauseMs;
  m->lateMs = run.rig().station().LatenessMs();
  m->requests = run.Tally().requests;
  m->payloadBytes = static_cast<double>(run.Block().size()) * run.Jobs();
  m->cycleMs = CycleTimes(run.rig().station().Log(), writes.Ns(), run.rig().timing());
  return true;
}

void Counters(benchmark::State& state, const Measured& m) {
  const double requests = std::max<uint32_t>(m.requests, 1);
  state.counters["payload_ratio"] = m.payloadBytes * 11000.0 / kBaud / m.wallMs;
  state.counters["sim_late_ms_per_request"] = m.lateMs / requests;
  // The wall time less line, pauses and the station's lateness in sending: the
  // library's time and the station's waking to read each frame of the master.
  state.counters["rest_ms_per_request"] = (m.wallMs - m.boundMs - m.lateMs) / requests;
  state.counters["requests"] = m.requests;
  if (m.burstPauseMs > 0) state.counters["burst_pause_ms"] = m.burstPauseMs;
  if (!m.cycleMs.empty()) {
    state.counters["cycle_median_ms"] = Percentile(m.cycleMs, 0.5);
    state.counters["cycle_mean_ms"] = Mean(m.cycleMs);
    state.counters["cycle_p99_ms"] = Percentile(m.cycleMs, 0.99);
  }
}

void BM_LineTransfer(benchmark::State& state, LineKind kind, Direction direction, double pauseMs) {
  Measured m;
  if (!Measure(state, kind, direction, pauseMs, &m)) return;
  Row row;
  row.unit = "ms";
  row.figure = m.wallMs;
  row.bound = m.boundMs;
  row.ratio = m.boundMs / m.wallMs;
  if (kind == LineKind::kBursty) {
    row.met = row.ratio >= kBurstTarget;
    row.target = "ratio >= 0.97";
  } else {
    const double payload = m.payloadBytes * 11000.0 / kBaud / m.wallMs;
    row.met = row.ratio >= kCrcTarget && payload >= kCrcPayloadTarget;
    row.target = "ratio >= 0.99, payload >= 0.78";
  }
  Report(state, row);
  Counters(state, m);
}

// The library's own time per request cycle (from the end of each frame of the
// station to the write of the master's next, less the mandated pauses): its
// mean is the figure; median and p99 are counters beside it.
void BM_RequestCycle(benchmark::State& state, LineKind kind) {
  Measured m;
  if (!Measure(state, kind, kUpload, 0, &m)) return;
  if (m.cycleMs.empty()) {
    state.SkipWithError("no request cycle was seen");
    return;
  }
  Row row;
  row.unit = "ms";
  row.figure = Mean(m.cycleMs);
  row.bound = kCycleTargetMs;
  row.ratio = row.figure / row.bound;
  row.met = row.figure <= kCycleTargetMs;
  row.target = "library <= 0.10 ms per request";
  Report(state, row);
  Counters(state, m);
}

void Register(const std::string& name, benchmark::internal::Benchmark* b) {
  (void)name;
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

void RegisterLinkBenchmarks() {
  for (const double pause : {1.0, 5.0, 16.0}) {
    const std::string name =
        "Bursty/Upload/115200/pause" + std::to_string(static_cast<int>(pause)) + "ms";
    Register(name, benchmark::RegisterBenchmark(name.c_str(), BM_LineTransfer, LineKind::kBursty,
                                                kUpload, pause));
  }
  for (const Direction d : {kUpload, kTargetDriven, kMasterDriven}) {
    const std::string name = std::string("CrcModem/") + DirectionName(d) + "/115200";
    Register(name, benchmark::RegisterBenchmark(name.c_str(), BM_LineTransfer, LineKind::kCrcModem,
                                                d, 0.0));
  }
  Register("RequestCycle/plain", benchmark::RegisterBenchmark("RequestCycle/Upload/115200/plain",
                                                              BM_RequestCycle, LineKind::kPlain));
  Register("RequestCycle/crc", benchmark::RegisterBenchmark("RequestCycle/Upload/115200/crc",
                                                            BM_RequestCycle, LineKind::kCrcModem));
}

}  // namespace kivbench
