// Many lines from one host: N independent managers in one process, and N
// processes with one manager each, every line against its own paced station
// (in a child process, so that the CPU measured is the host's alone), each
// line alternating block uploads with 10-variable reads. Reported: the
// aggregate payload, the payload per line against one line alone, the
// fairness between the lines (min/max) and the CPU per line. Also the CPU an
// idle connected manager costs at several idleSleep values.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "BenchJobs.h"
#include "BenchReport.h"
#include "BenchRig.h"
#include "JobData.h"
#include "KivManager.h"
#include "Thread.h"

namespace kivbench {

namespace {

constexpr uint32_t kLineBaud = 115200;
constexpr int kFirstPort = 70;  // COM71 on
constexpr uint32_t kReadCount = 10;
constexpr double kPerLineTarget = 0.98;
constexpr double kFairnessTarget = 0.95;
constexpr double kIdleTargetPercent = 0.05;

using Clock = std::chrono::steady_clock;

const Bytes& BlockName() {
  static const Bytes name{'L', 'I', 'N', 'E'};
  return name;
}

size_t BlockBytes() {
  return RunScale().smoke ? 2 * 1024 : 16 * 1024;
}

double RunSeconds() {
  return RunScale().smoke ? 0.3 : 8.0;
}

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

RigOptions LineRig(int index) {
  RigOptions options;
  options.paceBaud = kLineBaud;
  options.ownProcess = true;
  options.portNumber = kFirstPort + index;
  options.independent = true;
  const size_t blockBytes = BlockBytes();
  options.setup = [blockBytes](kivsim::Station& s) {
    Bytes block(blockBytes);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    s.SetBlock(BlockName(), block);
    for (uint8_t i = 0; i < kReadCount; ++i) {
      KivVarAdrBlock address;
      SetAddress(address, i);
      s.SetVar(ItemKey(address), {static_cast<uint8_t>(0xB0 + i), i});
    }
  };
  return options;
}

// What one line moved; plain data, it crosses a pipe.
struct LineResult {
  double payloadBytes = 0;
  double wallMs = 0;
  double cpuMs = 0;  // the whole process's, where the line had one
  bool ok = false;
};

// Uploads and reads in turn until `seconds` have passed: the payload moved.
LineResult RunLine(CKivManager& manager, double seconds) {
  LineResult result;
  std::vector<KivVarAdrBlock> addresses(kReadCount);
  for (uint8_t i = 0; i < kReadCount; ++i) SetAddress(addresses[i], i);
  const size_t blockBytes = BlockBytes();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  result.ok = true;
  while (Clock::now() < end) {
    JobData upload(kJobUpload);
    upload.masterAddress = kMaster;
    upload.stationAddress = kStation;
    upload.data.transfer.blockName = const_cast<uint8_t*>(BlockName().data());
    upload.data.transfer.blockNameLength = static_cast<uint8_t>(BlockName().size());
    if (manager.Upload(&upload) != 0 || upload.data.transfer.blockDataLength != blockBytes) {
      result.ok = false;
      break;
    }
    result.payloadBytes += static_cast<double>(blockBytes);
    JobData read(kJobReadVar);
    read.masterAddress = kMaster;
    read.stationAddress = kStation;
    read.data.readVar.varAddresses = addresses.data();
    read.data.readVar.varCount = kReadCount;
    if (manager.ReadVar(&read) != 0 || read.data.readVar.varValues == nullptr) {
      result.ok = false;
      break;
    }
    for (uint32_t i = 0; i < kReadCount; ++i)
      result.payloadBytes += read.data.readVar.varValues[i].byteCount;
  }
  result.wallMs = MsSince(start);
  return result;
}

// N managers of one process, one thread each, started together.
std::vector<LineResult> InOneProcess(int lines, std::string* error, double* cpuMs) {
  std::vector<std::unique_ptr<BenchRig>> rigs;
  for (int i = 0; i < lines; ++i) {
    rigs.push_back(std::make_unique<BenchRig>(LineRig(i)));
    if (!rigs.back()->Ready()) {
      *error = rigs.back()->Error();
      while (!rigs.empty()) rigs.pop_back();
      return {};
    }
  }
  std::vector<LineResult> results(static_cast<size_t>(lines));
  std::vector<std::thread> threads;
  const double cpuBefore = ProcessCpuMs();
  for (int i = 0; i < lines; ++i) {
    threads.emplace_back([&, i] { results[i] = RunLine(rigs[i]->manager(), RunSeconds()); });
  }
  for (std::thread& t : threads) t.join();
  *cpuMs = ProcessCpuMs() - cpuBefore;
  // Last first: a station's process holds the pipes of the stations forked
  // before it, which end only when it has.
  while (!rigs.empty()) rigs.pop_back();
  return results;
}

// N processes with one manager each; they connect, then start together on
// the parent's word.
std::vector<LineResult> InOwnProcesses(int lines, std::string* error, double* cpuMs) {
  std::vector<std::unique_ptr<BenchChild>> children;
  for (int i = 0; i < lines && error->empty(); ++i) {
    children.push_back(std::make_unique<BenchChild>());
    *error = children.back()->Start([i](int go, int back) {
      LineResult result;
      {
        BenchRig rig(LineRig(i));
        char ready = rig.Ready() ? 'r' : 'x';
        if (WriteAll(back, &ready, 1) && ready == 'r' && ReadAll(go, &ready, 1)) {
          const double before = ProcessCpuMs();
          result = RunLine(rig.manager(), RunSeconds());
          result.cpuMs = ProcessCpuMs() - before;
        }
      }
      if (!WriteAll(back, &result, sizeof result)) _exit(1);
    });
  }
  for (const auto& c : children) {
    char ready = 0;
    if (error->empty() && (!c->Receive(&ready, 1) || ready != 'r'))
      *error = "a line's process could not connect";
  }
  for (const auto& c : children) {
    const char go = 'g';
    if (error->empty() && !c->Send(&go, 1)) *error = "a line's process went away";
  }
  // A line that never got its word ends at the closed pipe.
  if (!error->empty()) return {};
  std::vector<LineResult> results;
  *cpuMs = 0;
  for (const auto& c : children) {
    LineResult result;
    if (!c->Receive(&result, sizeof result)) result.ok = false;
    results.push_back(result);
    *cpuMs += result.cpuMs;
    c->Stop();
  }
  return results;
}

// Payload per second of one line alone, per mode, from the N = 1 run.
double& OneLineRate(bool processes) {
  static double rates[2] = {0, 0};
  return rates[processes ? 1 : 0];
}

void BM_Lines(benchmark::State& state, int lines, bool processes) {
  std::vector<LineResult> results;
  std::string error;
  double cpuMs = 0;
  for (auto _ : state) {
    results =
        processes ? InOwnProcesses(lines, &error, &cpuMs) : InOneProcess(lines, &error, &cpuMs);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  double total = 0;
  double wallMs = 0;
  double lowest = 0;
  double highest = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const LineResult& r = results[i];
    if (!r.ok || r.wallMs <= 0) {
      state.SkipWithError(("line " + std::to_string(i) + " failed a job").c_str());
      return;
    }
    const double rate = r.payloadBytes * 1000.0 / r.wallMs;
    total += rate;
    wallMs = std::max(wallMs, r.wallMs);
    lowest = i == 0 ? rate : std::min(lowest, rate);
    highest = std::max(highest, rate);
  }
  if (lines == 1) OneLineRate(processes) = total;
  const double one = OneLineRate(processes) > 0 ? OneLineRate(processes) : total;
  Row row;
  row.unit = "B/s";
  row.figure = total;
  row.bound = one * lines;
  row.ratio = total / row.bound;  // per line against one line alone
  const double fairness = highest > 0 ? lowest / highest : 0;
  row.met = row.ratio >= kPerLineTarget && fairness >= kFairnessTarget;
  row.target = "per line >= 0.98 of one line, min/max >= 0.95";
  Report(state, row);
  state.counters["fairness"] = fairness;
  state.counters["cpu_per_line_pct"] = cpuMs / wallMs * 100.0 / lines;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

// A connected manager with no job: the CPU of the process (the station runs
// in a child) over a quiet stretch, in per cent of one core.
void BM_IdleManager(benchmark::State& state, int32_t idleSleep) {
  RigOptions options;
  options.ownProcess = true;
  options.idleSleep = idleSleep;
  options.portNumber = kFirstPort;
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  const double quietMs = RunScale().smoke ? 200 : 3000;
  double percent = 0;
  for (auto _ : state) {
    kiv::platform::SleepMs(20);  // the worker settles into its idle wait
    const double before = ProcessCpuMs();
    const auto start = Clock::now();
    kiv::platform::SleepMs(static_cast<uint32_t>(quietMs));
    percent = (ProcessCpuMs() - before) / MsSince(start) * 100.0;
  }
  Row row;
  row.unit = "%";
  row.figure = percent;
  row.bound = kIdleTargetPercent;
  row.ratio = percent > 0 ? kIdleTargetPercent / percent : 0;
  row.met = percent <= kIdleTargetPercent;
  row.target = "<= 0.05 % of a core";
  Report(state, row);
}

}  // namespace

void RegisterLinesBenchmarks() {
  for (bool processes : {false, true}) {
    for (int lines : {1, 2, 4, 8, 16}) {
      const std::string name = std::string("Lines/") + (processes ? "Processes/" : "OneProcess/") +
                               std::to_string(lines);
      benchmark::RegisterBenchmark(name.c_str(), BM_Lines, lines, processes)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int32_t idleSleep : {0, 1, 100}) {
    const std::string name = "IdleManager/idleSleep" + std::to_string(idleSleep);
    benchmark::RegisterBenchmark(name.c_str(), BM_IdleManager, idleSleep)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace kivbench
