// The re-entrant mutex with its timed lock, and the worker thread.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "Event.h"
#include "Mutex.h"
#include "Thread.h"

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Locks by the holder are counted: after two Lock calls, one Unlock still keeps other threads out.
TEST(MutexTest, HolderMayRelockAndOthersTimeOutUntilFullyReleased) {
  CMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock(0));  // re-entrant

  // The attempt needs a thread of its own, because a Lock from the holder would succeed again.
  // Joining before the return makes the plain bool readable without a data race.
  auto tryFromOtherThread = [&](uint32_t timeoutMs) {
    bool got = false;
    std::thread other([&] {
      got = mutex.Lock(timeoutMs);
      // The thread that got the mutex must release it, or it would end while still holding it.
      if (got) mutex.Unlock();
    });
    other.join();
    return got;
  };

  auto start = Clock::now();
  EXPECT_FALSE(tryFromOtherThread(80));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(75));
  EXPECT_LT(waited, std::chrono::seconds(2));

  mutex.Unlock();
  EXPECT_FALSE(tryFromOtherThread(0));  // still held once
  mutex.Unlock();
  EXPECT_TRUE(tryFromOtherThread(0));
}

TEST(MutexTest, WaiterGetsTheMutexWhenItIsReleased) {
  CMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = mutex.Lock(10000);
    if (got) mutex.Unlock();
  });
  // The pause gives the waiter time to block. If it starts later it finds the mutex free, so the
  // test does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mutex.Unlock();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(MutexTest, SingleLockReleasesOnScopeExit) {
  CMutex mutex;
  {
    // The guard locks in its constructor and once more through Lock(0). Leaving the scope must
    // undo all of it, or the other thread's attempt below would fail.
    CSingleLock lock(&mutex, true);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(lock.Lock(0));
  }
  bool got = false;
  std::thread other([&] {
    CSingleLock lock(&mutex);
    got = lock.Lock(0);
  });
  other.join();
  EXPECT_TRUE(got);

  CSingleLock none(nullptr);
  EXPECT_FALSE(none.Lock(0));
  EXPECT_TRUE(none.Unlock());
}

TEST(ThreadTest, CreatedSuspendedRunsOnlyOnceResumed) {
  Event* ran = CreateNamedEvent(nullptr, false);
  // The body stores its id before it sets the event, so the value is in place once the wait
  // succeeds.
  std::atomic<uint32_t> bodyId{0};
  Thread thread([&] {
    bodyId = CurrentThreadId();
    SetEvent(ran);
  });
  EXPECT_NE(thread.Id(), 0u);
  EXPECT_NE(thread.Id(), CurrentThreadId());
  EXPECT_FALSE(thread.Running());
  // Joining a thread that was never started reports success, so a true result alone does not prove
  // that the body ran.
  EXPECT_TRUE(thread.Join(0));  // never started
  EXPECT_EQ(WaitForEvent(ran, 50), WaitResult::kTimeout);

  ASSERT_EQ(thread.Resume(), 0u);
  EXPECT_EQ(WaitForEvent(ran, 10000), WaitResult::kSignaled);
  // The event is set from inside the body, so the thread may still be finishing when the wait
  // returns. Only after the join can Running be expected to be false and the event be closed.
  EXPECT_TRUE(thread.Join(10000));
  EXPECT_FALSE(thread.Running());
  EXPECT_EQ(bodyId.load(), thread.Id());
  CloseEvent(ran);
}

TEST(ThreadTest, RunningThreadCannotBeSuspendedAndJoinTimesOut) {
  // The body blocks on this event, which keeps the thread running for as long as the checks below
  // need it.
  Event* release = CreateNamedEvent(nullptr, false);
  Event* started = CreateNamedEvent(nullptr, false);
  Thread thread([&] {
    SetEvent(started);
    WaitForEvent(release, kInfinite);
  });
  EXPECT_EQ(thread.Suspend(), 0u);  // not started yet: stays suspended
  ASSERT_EQ(thread.Resume(), 0u);
  ASSERT_EQ(WaitForEvent(started, 10000), WaitResult::kSignaled);
  EXPECT_TRUE(thread.Running());
  EXPECT_EQ(thread.Suspend(), static_cast<SystemError>(ENOTSUP));
  EXPECT_EQ(thread.Resume(), 0u);

  const auto start = Clock::now();
  // A timed-out Join does not use up the thread: after release is set, a second Join succeeds.
  EXPECT_FALSE(thread.Join(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
  SetEvent(release);
  EXPECT_TRUE(thread.Join(10000));
  CloseEvent(release);
  CloseEvent(started);
}

TEST(ThreadTest, NeverResumedThreadIsDestroyedWithoutRunning) {
  std::atomic<bool> ran{false};
  {
    // The scope ends before the flag is read, so a destructor that started the body would be
    // noticed.
    Thread thread([&] { ran = true; });
  }
  EXPECT_FALSE(ran);

  // A body that throws ends the thread quietly.
  Thread throwing([] { throw 1; });
  // An exception escaping a std::thread function ends the whole process, so a successful Join
  // below shows that it was contained.
  ASSERT_EQ(throwing.Resume(), 0u);
  EXPECT_TRUE(throwing.Join(10000));
}

// CPU time the calling thread has used, in ms.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A mandated pause never ends before its time, ends close to it, and sleeps
// through it: only its last few microseconds are waited out on the clock.
TEST(ThreadTest, APauseEndsWhenItIsDueAndSleepsMeanwhile) {
  constexpr int kPauses = 20;
  std::vector<double> lateMs;
  const double cpuBefore = ThreadCpuMs();
  const auto wallBefore = Clock::now();
  for (int i = 0; i < kPauses; ++i) {
    const auto start = Clock::now();
    PauseMs(5);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(5));
    lateMs.push_back(std::chrono::duration<double, std::milli>(took).count() - 5.0);
  }
  const double cpuMs = ThreadCpuMs() - cpuBefore;
  const double wallMs =
      std::chrono::duration<double, std::milli>(Clock::now() - wallBefore).count();
  std::sort(lateMs.begin(), lateMs.end());
  // Generous for a loaded machine: a sleep that ends when the system wakes the
  // thread is 10 to 70 us late on a virtual machine.
  EXPECT_LT(lateMs[kPauses / 2], 1.0) << "median lateness";
  EXPECT_LT(cpuMs, wallMs / 4) << "the pause waited on the clock";

  const auto start = Clock::now();
  WaitThreadTimer(12);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(12));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  PauseMs(0);  // no pause at all
}

TEST(ThreadTest, SleepLastsAboutItsTime) {
  const auto start = Clock::now();
  SleepMs(30);
  const auto slept = Clock::now() - start;
  EXPECT_GE(slept, std::chrono::milliseconds(30));
  EXPECT_LT(slept, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kiv::platform
