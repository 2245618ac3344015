/*
 * Lays numbered slots at a fixed interval from a start time: Due gives a slot's time, and Next the
 * slot to take after the last one done, passing over those already missed.
 */
#include "SampleGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kivtools {

bool SampleGrid::Seconds(double seconds, Clock::duration* out, std::string* error) {
  // NaN fails both comparisons, so it needs its own test to stay out of the cast below.
  if (std::isnan(seconds) || seconds < 0 || seconds > kMaxSeconds) {
    char text[96];
    std::snprintf(text, sizeof text, "%g seconds: give 0 to %.0f (100 years)", seconds,
                  kMaxSeconds);
    *error = text;
    return false;
  }
  *out = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return true;
}

SampleGrid::SampleGrid(Clock::time_point start, Clock::duration interval)
    : start_(start), interval_(std::max(interval, Clock::duration::zero())) {}

SampleGrid::Clock::time_point SampleGrid::Due(uint64_t slot) const {
  // Also keeps a zero interval out of the division below.
  if (interval_ == Clock::duration::zero()) return start_;
  // Beyond what the clock can carry, the slot is due "never".
  const auto most = static_cast<uint64_t>((Clock::time_point::max() - start_) / interval_);
  if (slot > most) return Clock::time_point::max();
  return start_ + interval_ * static_cast<Clock::rep>(slot);
}

uint64_t SampleGrid::Next(uint64_t done, Clock::time_point now) const {
  if (interval_ == Clock::duration::zero() || now <= start_) return done + 1;
  const Clock::duration since = now - start_;
  const auto begun = static_cast<uint64_t>(since / interval_);  // slots begun by now
  const bool onBoundary = since % interval_ == Clock::duration::zero();
  // With a 10 s interval, 35 s after the start gives slot 4, but exactly 30 s gives slot 3, unless
  // that one is done.
  const uint64_t firstNotBegun = onBoundary ? begun : begun + 1;
  return std::max(done + 1, firstNotBegun);
}

}  // namespace kivtools
