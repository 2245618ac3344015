// The poll pause on POSIX: there is no thread message queue, so the pause is
// slept in short steps against a monotonic deadline, which keeps its length.
#include <algorithm>

#include "Deadline.h"
#include "Thread.h"

namespace kiv::platform {

void WaitThreadTimer(uint32_t ms) {
  constexpr uint32_t kStepMs = 5;
  const Deadline deadline(ms);
  while (!deadline.Expired()) SleepMs(std::min(kStepMs, deadline.RemainingMs()));
}

}  // namespace kiv::platform
