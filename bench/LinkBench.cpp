// The link under conditions of its own, against the simulated station pacing
// the line at 115200 baud: a bursty line (a USB adapter that hands bytes over
// 64 at a time with a pause after each burst), a modem line in CRC mode (no
// polls, no short acknowledgements), and what the library itself spends per
// request cycle once the line, the mandated pauses and the simulator's own
// lateness are taken out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "BenchJobs.h"
#include "BenchReport.h"
#include "BenchRig.h"
#include "PacedTransfer.h"

namespace kivbench {

namespace {

constexpr uint32_t kBaud = 115200;
constexpr size_t kBurstBytes = 64;
constexpr double kBurstTarget = 0.97;
constexpr double kCrcTarget = 0.99;
constexpr double kCrcPayloadTarget = 0.78;
constexpr double kCycleTargetMs = 0.10;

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
};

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
  if (!run.Ready(state) || !run.Run(state) || !RulesKept(state, run.rig())) return false;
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
  return true;
}

void Counters(benchmark::State& state, const Measured& m) {
  const double requests = std::max<uint32_t>(m.requests, 1);
  state.counters["payload_ratio"] = m.payloadBytes * 11000.0 / kBaud / m.wallMs;
  state.counters["sim_late_ms_per_request"] = m.lateMs / requests;
  state.counters["lib_ms_per_request"] = (m.wallMs - m.boundMs - m.lateMs) / requests;
  state.counters["requests"] = m.requests;
  if (m.burstPauseMs > 0) state.counters["burst_pause_ms"] = m.burstPauseMs;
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

// The library's time per request cycle: the wall time less the line, the
// mandated pauses and the simulator's own lateness, per request.
void BM_RequestCycle(benchmark::State& state, LineKind kind) {
  Measured m;
  if (!Measure(state, kind, kUpload, 0, &m)) return;
  const double requests = std::max<uint32_t>(m.requests, 1);
  Row row;
  row.unit = "ms";
  row.figure = (m.wallMs - m.boundMs - m.lateMs) / requests;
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
