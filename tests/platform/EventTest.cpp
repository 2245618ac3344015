// Named manual-reset events.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Event.h"

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(EventTest, SameNameGivesTheSameEventUntilTheLastReferenceCloses) {
  Event* a = CreateNamedEvent("KivTest_Shared", false);
  Event* b = CreateNamedEvent("KivTest_Shared", true);  // existing: initial state ignored
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(IsEventSet(b));
  SetEvent(a);
  EXPECT_TRUE(IsEventSet(b));

  // a and b are the same pointer, so closing goes by count: two creates need two closes, and the
  // first leaves the event and its state in place.
  CloseEvent(a);
  EXPECT_TRUE(IsEventSet(b));  // still alive through b
  ResetEvent(b);
  EXPECT_FALSE(IsEventSet(b));
  CloseEvent(b);

  // The old event was unset when its last reference closed, so finding this one set shows that it
  // is new and took the initial state given here.
  Event* fresh = CreateNamedEvent("KivTest_Shared", true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(IsEventSet(fresh));
  CloseEvent(fresh);

  // Closed by everyone while set: created again, it is in its initial state.
  Event* again = CreateNamedEvent("KivTest_Shared", false);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(IsEventSet(again));
  Event* other = CreateNamedEvent("KivTest_Shared", true);  // existing: initial state ignored
  EXPECT_EQ(other, again);
  EXPECT_FALSE(IsEventSet(other));
  CloseEvent(other);
  CloseEvent(again);
}

TEST(EventTest, UnnamedEventsArePrivate) {
  Event* a = CreateNamedEvent(nullptr, false);
  Event* b = CreateNamedEvent("", false);
  Event* c = CreateNamedEvent("", false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  // Different pointers alone would not prove separate state, so one event is set and the other two
  // are looked at.
  SetEvent(b);
  EXPECT_FALSE(IsEventSet(a));
  EXPECT_FALSE(IsEventSet(c));
  CloseEvent(a);
  CloseEvent(b);
  CloseEvent(c);
}

TEST(EventTest, WaitTimesOutOrEndsWhenSetAndStaysSetUntilReset) {
  Event* e = CreateNamedEvent("KivTest_Wait", false);
  ASSERT_NE(e, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(WaitForEvent(e, 60), WaitResult::kTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));
  EXPECT_EQ(WaitForEvent(e, 0), WaitResult::kTimeout);

  // The delay lets the wait below begin first. If the set came earlier the wait would still
  // succeed, since the event stays set.
  std::thread setter([e] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e);
  });
  start = Clock::now();
  EXPECT_EQ(WaitForEvent(e, 10000), WaitResult::kSignaled);
  // Well below the 10 s limit of the wait, so it was the set that ended it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The thread uses e, so it must have ended before CloseEvent. An ASSERT that returned before
  // this join would destroy a joinable std::thread and end the program.
  setter.join();

  // Manual reset: every wait sees it until it is reset.
  EXPECT_EQ(WaitForEvent(e, kInfinite), WaitResult::kSignaled);
  EXPECT_EQ(WaitForEvent(e, 0), WaitResult::kSignaled);
  ResetEvent(e);
  EXPECT_EQ(WaitForEvent(e, 0), WaitResult::kTimeout);
  CloseEvent(e);
}

TEST(EventTest, NullEventIsHandledWithoutCrashing) {
  // Starts at 0, so that the EINVAL expected below can only come from the call.
  SystemError error = 0;
  EXPECT_EQ(WaitForEvent(nullptr, 10, &error), WaitResult::kFailed);
  EXPECT_EQ(error, static_cast<SystemError>(EINVAL));
  EXPECT_FALSE(IsEventSet(nullptr));
  SetEvent(nullptr);
  ResetEvent(nullptr);
  CloseEvent(nullptr);
}

}  // namespace
}  // namespace kiv::platform
