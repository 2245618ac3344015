// `kiv watch`: reads items again and again on one open line, one read job per
// sample at a fixed interval measured from sample start, into a refreshing
// table on a terminal and into CSV or JSON-lines logs; and its pacing.
#pragma once

#include <chrono>
#include <cstdint>

namespace kivcli {

struct Invocation;

// The whole watch: opens the line, samples until the count, the duration or
// Ctrl-C ends it, and returns the exit status.
int RunWatch(const Invocation& invocation);

// Sample k is due at start + k * interval. After the sample of slot `done`
// ended `sinceStart` after the start, the next one is the following slot, or,
// when the sample overran, the first slot not yet begun: the rate keeps its
// grid and never drifts. An interval of 0 samples back to back.
uint64_t NextSlot(uint64_t done, std::chrono::nanoseconds sinceStart,
                  std::chrono::nanoseconds interval);

}  // namespace kivcli
