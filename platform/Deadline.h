// Monotonic deadlines in milliseconds, shared by every blocking path.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiv::platform {

// Timeout value meaning "wait without limit".
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline timeoutMs from now; kInfinite never expires.
  explicit Deadline(uint32_t timeoutMs)
      : infinite_(timeoutMs == kInfinite),
        end_(Clock::now() + std::chrono::milliseconds(infinite_ ? 0 : timeoutMs)) {}

  bool Infinite() const { return infinite_; }
  bool Expired() const { return !infinite_ && Clock::now() >= end_; }
  Clock::time_point End() const { return end_; }

  // Milliseconds left, rounded up; kInfinite for an infinite deadline.
  uint32_t RemainingMs() const {
    if (infinite_) return kInfinite;
    auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<uint32_t>(ms);
  }

 private:
  bool infinite_;
  Clock::time_point end_;
};

}  // namespace kiv::platform
