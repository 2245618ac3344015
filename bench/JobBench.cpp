// End-to-end cost of jobs through CKivManager against the simulated station on
// a pseudo-terminal: read-variables latency and the throughput of a block
// upload, each with and without the station pacing the line at 115200 baud.
//
// Times are wall-clock (the work runs on the worker and station threads).
// Counters per job: the bytes on the line in both directions, the time they
// take at 115200 baud (line_ms), the requests and the polls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchRig.h"
#include "JobData.h"
#include "KivManager.h"

namespace {

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;
constexpr uint32_t kLineBaud = 115200;

using Bytes = std::vector<uint8_t>;

// Variable `index`: item spec 0x12, ten address bytes ending in the index.
// (The blocks are filled in place: they have no copy constructor to use.)
void SetAddress(KivVarAdrBlock& block, uint8_t index) {
  block.itemSpec = 0x12;
  block.addressLength = 10;
  const uint8_t bytes[10] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x84, 0x00, 0x01, index};
  for (int i = 0; i < 10; ++i) block.address[i] = bytes[i];
}

Bytes ItemKey(const KivVarAdrBlock& block) {
  Bytes key(2u + block.addressLength);
  key[0] = block.itemSpec;
  key[1] = block.addressLength;
  for (size_t i = 0; i < block.addressLength; ++i) key[2 + i] = block.address[i];
  return key;
}

// Counters per job from the rig's tally, and the wall time per request.
void ReportTraffic(benchmark::State& state, const kivbench::BenchRig& rig, double elapsedMs) {
  const kivbench::LineTally tally = rig.Tally();
  const auto perJob = benchmark::Counter::kAvgIterations;
  state.counters["master_B"] = benchmark::Counter(static_cast<double>(tally.masterBytes), perJob);
  state.counters["station_B"] = benchmark::Counter(static_cast<double>(tally.stationBytes), perJob);
  state.counters["line_ms"] = benchmark::Counter(tally.LineMs(kLineBaud), perJob);
  state.counters["requests"] = benchmark::Counter(tally.requests, perJob);
  state.counters["polls"] = benchmark::Counter(tally.polls, perJob);
  if (tally.requests > 0) state.counters["ms_per_request"] = elapsedMs / tally.requests;
}

void CheckRules(benchmark::State& state, const kivbench::BenchRig& rig) {
  const std::string broken = rig.Violations();
  if (!broken.empty()) state.SkipWithError(("the master broke rules: " + broken).c_str());
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Args: variables in the one request, pace baud (0: none), busy polls,
// library timing (1: idleSleep 100, pollInterval 10).
void BM_ReadVar(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  kivbench::RigOptions options;
  options.paceBaud = static_cast<uint32_t>(state.range(1));
  options.busyPolls = static_cast<uint32_t>(state.range(2));
  options.libraryTiming = state.range(3) != 0;
  kivbench::BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  std::vector<KivVarAdrBlock> addresses(count);
  for (uint32_t i = 0; i < count; ++i) {
    SetAddress(addresses[i], static_cast<uint8_t>(i));
    rig.station().SetVar(ItemKey(addresses[i]),
                         {static_cast<uint8_t>(0xA0 + i), static_cast<uint8_t>(i)});
  }
  // One job outside the measurement: the first request of the line.
  auto readOnce = [&]() {
    JobData job(kJobReadVar);
    job.masterAddress = kMaster;
    job.stationAddress = kStation;
    job.data.readVar.varAddresses = addresses.data();
    job.data.readVar.varCount = count;
    const int result = rig.manager().ReadVar(&job);
    return result == 0 && job.data.readVar.varValues != nullptr &&
           job.data.readVar.varValues[count - 1].byteCount == 2;
  };
  if (!readOnce()) {
    state.SkipWithError("ReadVar failed");
    return;
  }
  rig.ClearTally();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!readOnce()) {
      state.SkipWithError("ReadVar failed");
      break;
    }
  }
  ReportTraffic(state, rig, MsSince(start));
  CheckRules(state, rig);
}
BENCHMARK(BM_ReadVar)
    ->ArgNames({"vars", "pace", "busy", "libtiming"})
    ->Args({1, 0, 0, 0})
    ->Args({1, kLineBaud, 0, 0})
    ->Args({10, 0, 0, 0})
    ->Args({10, kLineBaud, 0, 0})
    ->Args({1, 0, 2, 0})
    ->Args({1, kLineBaud, 2, 0})
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The library's defaults: the worker's pause after filing a job dominates.
BENCHMARK(BM_ReadVar)
    ->ArgNames({"vars", "pace", "busy", "libtiming"})
    ->Args({1, 0, 0, 1})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: block size, pace baud (0: none).
void BM_Upload(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  kivbench::RigOptions options;
  options.paceBaud = static_cast<uint32_t>(state.range(1));
  kivbench::BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  Bytes name{'B', 'E', 'N', 'C', 'H'};
  Bytes block(size);
  for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  rig.station().SetBlock(name, block);
  rig.ClearTally();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    JobData job(kJobUpload);
    job.masterAddress = kMaster;
    job.stationAddress = kStation;
    job.data.transfer.blockName = name.data();
    job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
    const int result = rig.manager().Upload(&job);
    const JobData::Transfer& t = job.data.transfer;
    if (result != 0 || t.blockData == nullptr || t.blockDataLength != size ||
        !std::equal(block.begin(), block.end(), t.blockData)) {
      state.SkipWithError(("Upload failed with status " + std::to_string(job.status)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  ReportTraffic(state, rig, MsSince(start));
  CheckRules(state, rig);
}
BENCHMARK(BM_Upload)
    ->ArgNames({"bytes", "pace"})
    ->Args({64 * 1024, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)
    ->ArgNames({"bytes", "pace"})
    ->Args({64 * 1024, kLineBaud})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
