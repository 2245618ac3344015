// Block transfers through CKivManager against the simulated station on a
// pseudo-terminal that paces the line: each transfer beside the time its
// bytes and mandated pauses take (the bound), the CPU time a paced upload
// costs, and the memory an upload of 1 MiB takes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchJobs.h"
#include "BenchReport.h"
#include "BenchRig.h"
#include "PacedTransfer.h"

namespace kivbench {

namespace {

constexpr double kTransferTarget = 0.98;
constexpr double kCpuTargetPct = 1.0;
// The upload buffer's growth step without an announced length, and what the
// process may need beyond the block and one step (telegrams, the job, stacks).
constexpr double kGrowthStepBytes = 1024576;
constexpr double kMemoryConstantBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

const Bytes& BlockName() {
  static const Bytes name{'B', 'E', 'N', 'C', 'H'};
  return name;
}

void BM_Transfer(benchmark::State& state, Direction direction, uint32_t baud) {
  PacedTransfer run(direction, BlockName(), baud);
  if (!run.Ready(state) || !run.Run(state) || !RulesKept(state, run.rig())) return;
  Report(state, run.PerJobRow(kTransferTarget));
  const uint32_t jobs = run.Jobs();
  const double payload = static_cast<double>(run.Block().size()) * jobs;
  state.counters["payload_Bps"] = payload / (run.WallMs() / 1000.0);
  // The payload's own line time against the wall time: the protocol's overhead.
  state.counters["payload_ratio"] = payload * 11000.0 / baud / run.WallMs();
  state.counters["line_ms"] = run.Tally().LineMs(baud) / jobs;
  state.counters["requests"] = static_cast<double>(run.Tally().requests) / jobs;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The station in a child process: this process's CPU time is the library's
// (and the benchmark's, which waits in the call).
void BM_UploadCpu(benchmark::State& state) {
  Bytes block = MakeBlock(RunScale().transferBytes);
  RigOptions options;
  options.paceBaud = 115200;
  options.ownProcess = true;
  options.setup = [&](kivsim::Station& s) { s.SetBlock(BlockName(), block); };
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  double cpu = 0;
  double wallMs = 0;
  for (auto _ : state) {
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    if (!Transfer(rig.manager(), kUpload, BlockName(), block)) {
      state.SkipWithError("the upload failed");
      return;
    }
    wallMs += MsSince(start);
    cpu += CpuSeconds() - cpuBefore;
  }
  if (!RulesKept(state, rig)) return;
  Row row;
  row.unit = "%";
  row.figure = cpu * 1000.0 / wallMs * 100.0;
  row.bound = kCpuTargetPct;
  row.ratio = row.figure / row.bound;
  row.met = row.figure <= kCpuTargetPct;
  row.target = "CPU <= 1 % of wall time";
  Report(state, row);
  state.counters["cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

// Peak memory growth of the library's process for one upload, with or without
// the announced length, counted at operator new (the library's buffers and
// telegrams); unpaced, the station in a child process.
void BM_UploadMemory(benchmark::State& state, bool announced) {
  Bytes block = MakeBlock(RunScale().memoryBytes);
  RigOptions options;
  options.ownProcess = true;
  options.setup = [&](kivsim::Station& s) {
    s.SetBlock(BlockName(), block);
    kivsim::StationOptions so = s.GetOptions();
    so.upload.lengthText = announced;
    s.SetOptions(so);
  };
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  double growth = 0;
  for (auto _ : state) {
    const int64_t before = HeapBytes();
    ResetHeapPeak();
    if (!Transfer(rig.manager(), kUpload, BlockName(), block)) {
      state.SkipWithError("the upload failed");
      return;
    }
    growth = std::max(growth, static_cast<double>(HeapPeakSinceReset() - before));
  }
  if (!RulesKept(state, rig)) return;
  Row row;
  row.unit = "KiB";
  row.figure = growth / 1024.0;
  row.bound =
      (static_cast<double>(block.size()) + kGrowthStepBytes + kMemoryConstantBytes) / 1024.0;
  row.ratio = row.figure / row.bound;
  row.met = row.figure <= row.bound;
  row.target = "peak growth <= block + one growth step + 256 KiB";
  Report(state, row);
}

}  // namespace

void RegisterTransferBenchmarks() {
  for (uint32_t baud : {115200u, 9600u}) {
    for (const Direction d : {kUpload, kTargetDriven, kMasterDriven}) {
      const std::string name =
          std::string("Transfer/") + DirectionName(d) + "/" + std::to_string(baud);
      benchmark::RegisterBenchmark(name.c_str(), BM_Transfer, d, baud)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("Cpu/Upload/115200", BM_UploadCpu)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (bool announced : {true, false}) {
    const std::string name =
        std::string("Memory/Upload/") + (announced ? "announced" : "unannounced");
    benchmark::RegisterBenchmark(name.c_str(), BM_UploadMemory, announced)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace kivbench
