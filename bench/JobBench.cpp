// Single jobs through CKivManager against the simulated station on a
// pseudo-terminal: how close a paced job comes to what the line and the
// mandated pauses allow, what a job costs beyond those pauses, and how long a
// failed job takes to return.
//
// Times are wall-clock (the work runs on the worker and station threads).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchJobs.h"
#include "BenchReport.h"
#include "BenchRig.h"
#include "JobData.h"
#include "KivManager.h"

namespace kivbench {

namespace {

constexpr double kPacedJobTarget = 0.95;
constexpr double kOverheadTargetMs = 2.0;

using Clock = std::chrono::steady_clock;

enum JobKind : int64_t { kRead1, kRead10, kRead100, kWrite1, kStatus };

std::string KindName(int64_t kind) {
  switch (kind) {
    case kRead1: return "ReadVar_1";
    case kRead10: return "ReadVar_10";
    case kRead100: return "ReadVar_100";
    case kWrite1: return "WriteVar_1";
    default: return "FdlStatus";
  }
}

uint32_t VarCount(int64_t kind) {
  switch (kind) {
    case kRead10: return 10;
    case kRead100: return 100;
    case kStatus: return 0;
    default: return 1;
  }
}

// One kind of job with the variables it reads or writes; Run() executes one
// and tells whether it succeeded with the expected results.
class JobOfKind {
 public:
  explicit JobOfKind(int64_t kind) : kind_(kind), addresses_(VarCount(kind)) {
    for (size_t i = 0; i < addresses_.size(); ++i)
      SetAddress(addresses_[i], static_cast<uint8_t>(i));
    values_.resize(addresses_.size());
    for (auto& v : values_) {
      v.returnCode = 0;
      v.transportSize = 4;
      v.length = 16;
      v.data = written_;
      v.byteCount = 2;
    }
  }

  // Gives the station the variables (before it serves).
  void Prepare(kivsim::Station& station) const {
    for (size_t i = 0; i < addresses_.size(); ++i) {
      station.SetVar(ItemKey(addresses_[i]),
                     {static_cast<uint8_t>(0xA0 + i), static_cast<uint8_t>(i)});
    }
  }

  bool Run(CKivManager& manager) {
    const auto count = static_cast<uint32_t>(addresses_.size());
    switch (kind_) {
      case kStatus: {
        JobData job(kJobFdlStatus);
        Address(job);
        return manager.FdlStatus(&job) == 0 && job.data.fdl.fdlStatus != 0xFF;
      }
      case kWrite1: {
        JobData job(kJobWriteVar);
        Address(job);
        job.data.writeVar.varAddresses = addresses_.data();
        job.data.writeVar.varValues = values_.data();
        job.data.writeVar.varCount = count;
        return manager.WriteVar(&job) == 0 && job.data.writeVar.writeResultCount == count;
      }
      default: {
        JobData job(kJobReadVar);
        Address(job);
        job.data.readVar.varAddresses = addresses_.data();
        job.data.readVar.varCount = count;
        return manager.ReadVar(&job) == 0 && job.data.readVar.varValues != nullptr &&
               job.data.readVar.varValues[count - 1].byteCount == 2;
      }
    }
  }

 private:
  static void Address(JobData& job) {
    job.masterAddress = kMaster;
    job.stationAddress = kStation;
  }

  int64_t kind_;
  std::vector<KivVarAdrBlock> addresses_;
  std::vector<KivVarValueBlock> values_;
  uint8_t written_[2] = {0x12, 0x34};
};

// Runs the job once outside the measurement (the line's first request), then
// once per iteration; the wall time of the iterations in ms, or a negative
// value after a failure (reported on the state).
double TimeJobs(benchmark::State& state, BenchRig& rig, JobOfKind& job) {
  if (!job.Run(rig.manager())) {
    state.SkipWithError("the first job failed");
    return -1;
  }
  rig.ClearTally();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!job.Run(rig.manager())) {
      state.SkipWithError("a job failed");
      return -1;
    }
  }
  return MsSince(start);
}

// A job against a station pacing the line at baud, with busy polls before
// each answer; idleSleep 1, pollInterval 2.
void BM_PacedJob(benchmark::State& state, int64_t kind, uint32_t baud, uint32_t busy) {
  JobOfKind job(kind);
  RigOptions options;
  options.paceBaud = baud;
  options.busyPolls = busy;
  options.setup = [&job](kivsim::Station& s) { job.Prepare(s); };
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  const double wallMs = TimeJobs(state, rig, job);
  if (wallMs < 0 || !RulesKept(state, rig)) return;
  const auto jobs = static_cast<uint32_t>(state.iterations());
  const LineTally tally = rig.Tally();
  Row row;
  row.unit = "ms";
  row.figure = wallMs / jobs;
  row.bound = (tally.LineMs(options.paceBaud) + tally.PausesMs(rig.timing(), jobs)) / jobs;
  row.ratio = row.bound / row.figure;
  row.met = row.ratio >= kPacedJobTarget;
  row.target = "ratio >= 0.95";
  Report(state, row);
  state.counters["line_ms"] = tally.LineMs(options.paceBaud) / jobs;
  state.counters["polls"] = static_cast<double>(tally.polls) / jobs;
}

// A job with the library's default timing, idleSleep replaced unless -1,
// against an unpaced station: what it costs beyond its mandated pauses.
void BM_JobOverhead(benchmark::State& state, int64_t kind, int32_t idleSleep) {
  JobOfKind job(kind);
  RigOptions options;
  options.libraryTiming = true;
  options.idleSleep = idleSleep;
  options.setup = [&job](kivsim::Station& s) { job.Prepare(s); };
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  const double wallMs = TimeJobs(state, rig, job);
  if (wallMs < 0 || !RulesKept(state, rig)) return;
  const auto jobs = static_cast<uint32_t>(state.iterations());
  const LineTally tally = rig.Tally();
  Row row;
  row.unit = "ms";
  row.bound = tally.PausesMs(rig.timing(), jobs) / jobs;
  row.figure = wallMs / jobs - row.bound;  // the overhead
  row.ratio = row.bound / (wallMs / jobs);
  row.met = row.figure <= kOverheadTargetMs;
  row.target = "overhead <= 2 ms";
  Report(state, row);
  state.counters["job_ms"] = wallMs / jobs;
}

// A station that refuses (result 4), or that acknowledges and then stays
// silent (263 after the poll timeouts, result 1): the time from the last byte
// on the line to the return of the blocking call.
void BM_FailureLatency(benchmark::State& state, bool silent) {
  std::atomic<int64_t> lastFrameNs{0};
  RigOptions options;
  options.setup = [&](kivsim::Station& s) {
    kivsim::Fault fault = silent ? kivsim::Fault::Of(kivsim::FaultKind::kNeverAnswer)
                                 : kivsim::Fault::Error(0x81, 0x04);
    fault.requests = 0;  // every request
    s.AddFault(fault);
    s.SetFrameHandler([&lastFrameNs](const kivsim::LoggedFrame&) {
      lastFrameNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
    });
  };
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  // A silent station costs maxPollTimeouts + 1 response timeouts; keep them short.
  TimingData* timing = nullptr;
  {
    ConfigData* config = nullptr;
    rig.manager().GetPointerToConfigData(&config);
    timing = config->timing;
  }
  timing->responseTimeout = 50;
  const int expected = silent ? 1 : 4;
  double latencyMs = 0;
  for (auto _ : state) {
    JobData job(kJobPiStart);
    job.masterAddress = kMaster;
    job.stationAddress = kStation;
    const int result = rig.manager().PiStart(&job);
    const int64_t returnedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    if (result != expected) {
      state.SkipWithError(("unexpected result " + std::to_string(result)).c_str());
      return;
    }
    latencyMs += static_cast<double>(returnedNs - lastFrameNs.load()) / 1e6;
  }
  Row row;
  row.unit = "ms";
  row.figure = latencyMs / static_cast<double>(state.iterations());
  // What must pass after the last byte: the worker's pause after filing and,
  // for the silent station, the last poll's response timeout.
  row.bound = timing->idleSleep + (silent ? timing->responseTimeout.load() : 0);
  row.ratio = row.bound / row.figure;
  Report(state, row);
}

}  // namespace

void RegisterJobBenchmarks() {
  const Scale& scale = RunScale();
  const int slow = scale.smoke ? 1 : 10;  // jobs of 100 ms and more
  struct Paced {
    int64_t kind;
    uint32_t baud;
    uint32_t busy;
  };
  for (const Paced& p :
       {Paced{kRead1, 115200, 0}, Paced{kRead10, 115200, 0}, Paced{kWrite1, 115200, 0},
        Paced{kStatus, 115200, 0}, Paced{kRead1, 115200, 2}, Paced{kRead1, 9600, 0}}) {
    const std::string name = "PacedJob/" + KindName(p.kind) + "/" + std::to_string(p.baud) +
                             (p.busy ? "/busy" + std::to_string(p.busy) : "");
    benchmark::RegisterBenchmark(name.c_str(), BM_PacedJob, p.kind, p.baud, p.busy)
        ->Iterations(scale.jobIterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int32_t idle : {-1, 0}) {
    for (int64_t kind : {kRead1, kRead100, kWrite1, kStatus}) {
      const std::string name =
          "JobOverhead/" + KindName(kind) + (idle < 0 ? "/default" : "/idleSleep0");
      benchmark::RegisterBenchmark(name.c_str(), BM_JobOverhead, kind, idle)
          ->Iterations(slow)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (bool silent : {false, true}) {
    const std::string name = std::string("FailureLatency/") + (silent ? "silent" : "refused");
    benchmark::RegisterBenchmark(name.c_str(), BM_FailureLatency, silent)
        ->Iterations(scale.failureIterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace kivbench
