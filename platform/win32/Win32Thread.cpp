// The worker thread on Win32: created suspended with _beginthreadex (so the
// C runtime is set up for it), resumed and suspended with the kernel calls.
#include <windows.h>

#include <process.h>

#include <atomic>
#include <utility>

#include "Deadline.h"
#include "Thread.h"

namespace kiv::platform {

struct Thread::Impl {
  std::function<void()> body;
  HANDLE handle = nullptr;
  unsigned id = 0;
  SystemError createError = 0;
  std::atomic<bool> started{false};    // resumed at least once
  std::atomic<bool> running{false};    // the body has not returned yet
  std::atomic<bool> cancelled{false};  // destroyed before it was ever resumed

  static unsigned __stdcall Main(void* argument) {
    Impl* impl = static_cast<Impl*>(argument);
    if (!impl->cancelled.load()) {
      try {
        if (impl->body) impl->body();
      } catch (...) {
        // An exception must not end the process from a worker thread.
      }
    }
    impl->running.store(false);
    return 0;
  }
};

Thread::Thread(std::function<void()> body) : impl_(new Impl) {
  impl_->body = std::move(body);
  uintptr_t h = ::_beginthreadex(nullptr, 0, &Impl::Main, impl_, CREATE_SUSPENDED, &impl_->id);
  if (h == 0) {
    impl_->createError = ::GetLastError();
    if (impl_->createError == 0) impl_->createError = ERROR_NOT_ENOUGH_MEMORY;
  }
  impl_->handle = reinterpret_cast<HANDLE>(h);
}

Thread::~Thread() {
  if (impl_->handle) {
    if (::GetCurrentThreadId() == impl_->id) {
      // Destroyed from its own body: it cannot wait for itself; the state stays
      // alive for the rest of the body.
      ::CloseHandle(impl_->handle);
      return;
    }
    if (!impl_->started.load()) {
      impl_->cancelled.store(true);
      ::ResumeThread(impl_->handle);
    } else {
      // Undo any suspension so that the wait below can end.
      DWORD previous;
      do {
        previous = ::ResumeThread(impl_->handle);
      } while (previous != static_cast<DWORD>(-1) && previous > 1);
    }
    ::WaitForSingleObject(impl_->handle, INFINITE);
    ::CloseHandle(impl_->handle);
  }
  delete impl_;
}

SystemError Thread::Resume() {
  if (!impl_->handle) return impl_->createError ? impl_->createError : ERROR_INVALID_HANDLE;
  if (!impl_->started.exchange(true)) impl_->running.store(true);
  if (::ResumeThread(impl_->handle) == static_cast<DWORD>(-1)) return ::GetLastError();
  return 0;
}

SystemError Thread::Suspend() {
  if (!impl_->handle) return impl_->createError ? impl_->createError : ERROR_INVALID_HANDLE;
  if (::SuspendThread(impl_->handle) == static_cast<DWORD>(-1)) return ::GetLastError();
  return 0;
}

bool Thread::Join(uint32_t timeoutMs) {
  if (!impl_->handle || !impl_->started.load()) return true;
  if (::GetCurrentThreadId() == impl_->id) return false;
  return ::WaitForSingleObject(impl_->handle, timeoutMs == kInfinite ? INFINITE : timeoutMs) ==
         WAIT_OBJECT_0;
}

bool Thread::Running() const {
  return impl_->running.load();
}

uint32_t Thread::Id() const {
  return impl_->id;
}

uint32_t CurrentThreadId() {
  return ::GetCurrentThreadId();
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Sleep() rounds up to the system tick (15.6 ms by default), which would make
// the link's 5 ms pause steps three times longer; a high-resolution waitable
// timer (Windows 10 1803 on) keeps them close to what was asked.
void SleepMs(uint32_t ms) {
  if (ms == 0 || ms == kInfinite) {
    ::Sleep(ms == kInfinite ? INFINITE : 0);
    return;
  }
  HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
  if (timer) {
    LARGE_INTEGER due;
    due.QuadPart = -10000LL * static_cast<LONGLONG>(ms);  // relative, in 100 ns
    bool slept = ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
                 ::WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
    ::CloseHandle(timer);
    if (slept) return;
  }
  ::Sleep(ms);
}

}  // namespace kiv::platform
