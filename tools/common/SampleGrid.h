// The sampling grid of `kiv watch` and `kiv gateway`: sample k is due at
// start + k * interval on the steady clock. A sample that overruns moves the
// next one to the first slot not yet begun, so the rate keeps its grid and
// never drifts; the slots passed over are counted, so that a caller can log
// the time without samples. A plain value: copy it freely; not shared
// between threads without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kivtools {

class SampleGrid {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest interval or duration taken: 100 years, far from where the
  // clock's nanoseconds would overflow when added to now.
  static constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;

  // A number of seconds as the steady clock's duration. False with a reason
  // for NaN, a negative number or one above kMaxSeconds (which the clock's
  // arithmetic could not carry).
  static bool Seconds(double seconds, Clock::duration* out, std::string* error);

  // `interval` 0 samples back to back; negative counts as 0.
  SampleGrid(Clock::time_point start, Clock::duration interval);

  Clock::time_point Start() const { return start_; }
  Clock::duration Interval() const { return interval_; }

  // When slot `slot` is due (the start for an interval of 0).
  Clock::time_point Due(uint64_t slot) const;

  // The slot to take after slot `done` ended at `now`: done + 1, or, when it
  // overran, the first slot not yet begun at `now`.
  uint64_t Next(uint64_t done, Clock::time_point now) const;

  // Slots that Next passed over after `done`: Next(done, now) - done - 1.
  uint64_t Skipped(uint64_t done, Clock::time_point now) const {
    return Next(done, now) - done - 1;
  }

 private:
  Clock::time_point start_;
  Clock::duration interval_;
};

}  // namespace kivtools
