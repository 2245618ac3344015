// The poll pause on Win32: a thread timer (no window). Every 5 ms the thread
// asks whether a timer message is queued and takes the next message; the pause
// ends with the message of its own timer. Other messages taken from the worker
// thread's queue meanwhile are dropped.
#include <windows.h>

#include "Deadline.h"
#include "Thread.h"

namespace kiv::platform {

// The high-resolution waitable timer of SleepMs ends close to its time.
void PauseMs(uint32_t ms) {
  SleepMs(ms);
}

void WaitThreadTimer(uint32_t ms) {
  constexpr UINT_PTR kRequestedId = 258;
  const UINT_PTR id = ::SetTimer(nullptr, kRequestedId, ms == 0 ? 1 : ms, nullptr);
  if (id == 0) {  // no timer to be had: keep the pause all the same
    const Deadline deadline(ms);
    while (!deadline.Expired()) SleepMs(deadline.RemainingMs() < 5 ? deadline.RemainingMs() : 5);
    return;
  }
  // A bound well past the timer's own time, should its message never come.
  const Deadline limit(ms + 1000);
  bool seen = false;
  while (!seen && !limit.Expired()) {
    if (HIWORD(::GetQueueStatus(QS_TIMER)) & QS_TIMER) {
      MSG message;
      if (::GetMessageA(&message, nullptr, 0, 0) > 0 && message.message == WM_TIMER &&
          message.wParam == id) {
        seen = true;
      }
      continue;
    }
    SleepMs(5);
  }
  ::KillTimer(nullptr, id);
}

}  // namespace kiv::platform
