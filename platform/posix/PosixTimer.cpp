// The pauses on POSIX. The poll pause has no thread message queue to wait on,
// so it is slept in short steps against a monotonic deadline, which keeps its
// length. Both pauses live in this file alone, so that a build can put a clock
// of its own in their place (the fuzz targets do).
#include <algorithm>
#include <chrono>
#include <thread>

#include "Deadline.h"
#include "Thread.h"

namespace kiv::platform {

void SleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WaitThreadTimer(uint32_t ms) {
  constexpr uint32_t kStepMs = 5;
  const Deadline deadline(ms);
  while (!deadline.Expired()) SleepMs(std::min(kStepMs, deadline.RemainingMs()));
}

}  // namespace kiv::platform
