// The pauses on POSIX. The poll pause has no thread message queue to wait on,
// so it is slept in short steps against a monotonic deadline, which keeps its
// length. All pauses live in this file alone, so that a build can put a clock
// of its own in their place (the fuzz targets do).
//
// A mandated pause (PauseMs, and the end of the poll pause) ends as soon as it
// is due, not later. A sleep of the system ends late by the time the kernel
// (and on a virtual machine the hypervisor) takes to wake the thread: 10 to
// 70 us after a sleep of milliseconds on a virtual machine, whose idle virtual
// processor the host has put aside, and less after a short one. So the pause
// sleeps until a little before it is due, then sleeps a short while more up
// to a margin before the end, and waits out that margin on the clock. The
// margin is what this thread's short sleeps have overrun lately (a smoothed
// mean and deviation, as TCP estimates a round trip), and never more than
// kMaxSpin: on a machine that wakes on time the busy wait is a few
// microseconds, and it is never more than a few tens.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Deadline.h"
#include "Thread.h"

namespace kiv::platform {

namespace {

// steady_clock is CLOCK_MONOTONIC on Linux (libstdc++ and libc++), the clock
// of the absolute sleeps below.
using Clock = std::chrono::steady_clock;
using Ns = std::chrono::nanoseconds;

constexpr Ns kCoarseMargin{200'000};  // the long sleep ends this long before the end
constexpr Ns kMinSpin{2'000};
constexpr Ns kMaxSpin{40'000};
constexpr Ns kFirstSpin{20'000};  // before this thread has measured a short sleep

// What this thread's short sleeps overran, in ns: smoothed mean and deviation.
struct Overrun {
  bool measured = false;
  int64_t mean = 0;
  int64_t deviation = 0;

  Ns Margin() const {
    if (!measured) return kFirstSpin;
    return std::clamp(Ns(mean + 4 * deviation), kMinSpin, kMaxSpin);
  }
  void Add(int64_t late) {
    late = std::clamp<int64_t>(late, 0, 4 * kMaxSpin.count());
    if (!measured) {
      measured = true;
      mean = late;
      deviation = late / 2;
      return;
    }
    const int64_t error = late - mean;
    deviation += ((error < 0 ? -error : error) - deviation) / 4;
    mean += error / 8;
  }
};

thread_local Overrun tOverrun;

// Sleeps until t on the monotonic clock; may end later than t, never earlier
// (a signal only resumes the sleep).
void SleepUntilClock(Clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<Ns>(t.time_since_epoch()).count();
  if (ns <= 0) return;
  const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// Ends at `due`: the long part slept up to kCoarseMargin before it, the rest
// up to this thread's margin, and the margin on the clock.
void PauseUntil(Clock::time_point due) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= due) return;
    const Ns margin = tOverrun.Margin();
    const Ns left = std::chrono::duration_cast<Ns>(due - now);
    if (left > kCoarseMargin + margin) {
      SleepUntilClock(due - kCoarseMargin);
      continue;
    }
    if (left > margin) {
      const Clock::time_point target = due - margin;
      SleepUntilClock(target);
      tOverrun.Add(std::chrono::duration_cast<Ns>(Clock::now() - target).count());
      continue;
    }
    while (Clock::now() < due) CpuRelax();
    return;
  }
}

}  // namespace

void SleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void PauseMs(uint32_t ms) {
  if (ms == 0) return;
  PauseUntil(Clock::now() + std::chrono::milliseconds(ms));
}

void WaitThreadTimer(uint32_t ms) {
  constexpr uint32_t kStepMs = 5;
  const Deadline deadline(ms);
  // The steps before the last one may end a little late; the last one ends
  // when the pause is due.
  while (deadline.RemainingMs() > kStepMs) SleepMs(kStepMs);
  PauseUntil(deadline.End());
}

}  // namespace kiv::platform
