// What every end-to-end benchmark reports beside its raw figure, and the scale
// of a run. The counters appear in the console and in
// --benchmark_format=json; kiv_bench --table turns them into one table.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kivbench {

// A smoke run (kiv_bench --smoke) moves small blocks once: it shows that every
// benchmark still works, and asserts no figure.
struct Scale {
  bool smoke = false;
  size_t transferBytes = 64 * 1024;
  size_t memoryBytes = 1024 * 1024;
  int jobIterations = 40;
  int failureIterations = 2;
};
const Scale& RunScale();
void SetRunScale(const Scale& scale);

// One row of the table. `unit` names the figure's unit ("ms", "%", "KiB");
// `target` says what the figure must meet, empty when it is only reported.
struct Row {
  double figure = 0;
  double bound = 0;
  double ratio = 0;
  bool met = false;
  std::string unit;
  std::string target;
};

// Counters figure, bound, ratio and met (1 met, 0 missed, -1 no target), and
// bound_ms for figures in ms; the label carries unit and target for the table.
inline void Report(benchmark::State& state, const Row& row) {
  state.counters["figure"] = row.figure;
  state.counters["bound"] = row.bound;
  if (row.unit == "ms") state.counters["bound_ms"] = row.bound;
  state.counters["ratio"] = row.ratio;
  state.counters["met"] = row.target.empty() ? -1 : (row.met ? 1 : 0);
  state.SetLabel(row.unit + "; " + (row.target.empty() ? "reported" : row.target));
}

inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Bytes held through operator new now, and their peak since ResetHeapPeak.
int64_t HeapBytes();
int64_t HeapPeakSinceReset();
void ResetHeapPeak();

void RegisterJobBenchmarks();
void RegisterTransferBenchmarks();
void RegisterLinesBenchmarks();

}  // namespace kivbench
