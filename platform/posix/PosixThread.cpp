// The worker thread on POSIX. The thread is created at once and parks until the
// first Resume, so that it has its identifier from the start; a running thread
// cannot be suspended.
#include <sys/syscall.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Deadline.h"
#include "Thread.h"

namespace kiv::platform {

namespace {

// Runs one body on a std::thread that parks on a condition variable until Resume starts it or the
// destructor cancels it. Thread and worker share a ThreadState, whose guard protects the phase and
// both request flags. The phase goes from kCreating to kParked, then either through kStarted to
// kEnded or straight to kCancelled. The constructor waits for the parking, Join for kEnded, and
// the destructor for the thread itself.
enum class Phase { kCreating, kParked, kStarted, kEnded, kCancelled };

struct ThreadState {
  std::mutex guard;
  std::condition_variable changed;
  Phase phase = Phase::kCreating;
  bool startRequested = false;
  bool cancelRequested = false;
  uint32_t id = 0;
  std::atomic<bool> running{false};
  std::function<void()> body;
};

void RunThread(const std::shared_ptr<ThreadState>& state) {
#ifdef __linux__
  // The worker's pauses are short (the 5 ms before a poll, the poll
  // interval): end them on time, not up to the default 50 us late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  {
    std::unique_lock<std::mutex> lock(state->guard);
    state->id = CurrentThreadId();
    state->phase = Phase::kParked;
    state->changed.notify_all();
    // The predicate covers spurious wakeups and a request made before this wait began.
    state->changed.wait(lock, [&] { return state->startRequested || state->cancelRequested; });
    if (!state->startRequested) {
      state->phase = Phase::kCancelled;
      return;
    }
    state->phase = Phase::kStarted;
    state->running = true;
  }
  try {
    if (state->body) state->body();
  } catch (...) {
    // Nothing may unwind out of a thread function.
  }
  // Destroys what the body captured before kEnded is published, so a Join that sees the end finds
  // it gone. The guard is not held, so those destructors may take it.
  state->body = nullptr;
  std::lock_guard<std::mutex> lock(state->guard);
  state->running = false;
  state->phase = Phase::kEnded;
  state->changed.notify_all();
}

}  // namespace

struct Thread::Impl {
  // Shared with the worker's lambda, so the state outlives Impl when the thread is detached.
  std::shared_ptr<ThreadState> state;
  std::thread thread;
  SystemError creationError = 0;
};

Thread::Thread(std::function<void()> body) : impl_(new Impl) {
  impl_->state = std::make_shared<ThreadState>();
  impl_->state->body = std::move(body);
  try {
    std::shared_ptr<ThreadState> state = impl_->state;
    impl_->thread = std::thread([state] { RunThread(state); });
  } catch (const std::system_error& e) {
    // A zero code becomes EAGAIN, because zero in creationError means the thread exists.
    impl_->creationError = e.code().value() ? static_cast<SystemError>(e.code().value()) : EAGAIN;
    return;
  } catch (...) {
    impl_->creationError = ENOMEM;
    return;
  }
  std::unique_lock<std::mutex> lock(impl_->state->guard);
  // Once this returns the worker has stored its id, so Id() is valid before any Resume.
  impl_->state->changed.wait(lock, [this] { return impl_->state->phase != Phase::kCreating; });
}

Thread::~Thread() {
  if (impl_->thread.joinable()) {
    // A body that destroys its own Thread cannot join itself, so it is detached and finishes on
    // its own reference to the state.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      {
        std::lock_guard<std::mutex> lock(impl_->state->guard);
        // Only a worker that was never resumed is cancelled; a started body runs to its end and
        // the join waits for it.
        if (!impl_->state->startRequested) impl_->state->cancelRequested = true;
      }
      impl_->state->changed.notify_all();
      impl_->thread.join();
    }
  }
  delete impl_;
}

SystemError Thread::Resume() {
  if (impl_->creationError) return impl_->creationError;
  {
    std::lock_guard<std::mutex> lock(impl_->state->guard);
    if (impl_->state->startRequested) return 0;
    impl_->state->startRequested = true;
  }
  impl_->state->changed.notify_all();
  return 0;
}

SystemError Thread::Suspend() {
  if (impl_->creationError) return impl_->creationError;
  std::lock_guard<std::mutex> lock(impl_->state->guard);
  // After Resume the answer is ENOTSUP, even if the worker has not woken yet, and ESRCH once the
  // body has ended.
  if (!impl_->state->startRequested) return 0;  // still parked: stays suspended
  if (impl_->state->phase == Phase::kEnded) return ESRCH;
  return ENOTSUP;
}

// Returns true at once for a thread that failed to start or was never resumed, and false when
// called from the worker itself.
bool Thread::Join(uint32_t timeoutMs) {
  if (impl_->creationError) return true;
  ThreadState& state = *impl_->state;
  {
    std::unique_lock<std::mutex> lock(state.guard);
    if (!state.startRequested) return true;
    if (impl_->thread.get_id() == std::this_thread::get_id()) return false;
    auto ended = [&] { return state.phase == Phase::kEnded; };
    const Deadline deadline(timeoutMs);
    if (deadline.Infinite()) {
      state.changed.wait(lock, ended);
    } else if (!state.changed.wait_until(lock, deadline.End(), ended)) {
      return false;
    }
  }
  // kEnded is set just before the thread function returns; this waits out the rest. A repeated
  // Join finds nothing joinable and still returns true.
  if (impl_->thread.joinable()) impl_->thread.join();
  return true;
}

bool Thread::Running() const {
  return impl_->state->running;
}

uint32_t Thread::Id() const {
  if (impl_->creationError) return 0;
  std::lock_guard<std::mutex> lock(impl_->state->guard);
  return impl_->state->id;
}

uint32_t CurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace kiv::platform
