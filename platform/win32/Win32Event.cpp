// Named manual-reset events as Win32 kernel events: the same name opens the
// same event in every process of the logon session.
#include <windows.h>

#include <new>

#include "Event.h"
#include "Win32Event.h"

namespace kiv::platform {

namespace {

thread_local bool tPrivateNames = false;

}  // namespace

Event* CreateNamedEvent(const char* name, bool initialState, SystemError* error) {
  const char* kernelName = (name && *name && !tPrivateNames) ? name : nullptr;
  HANDLE h = ::CreateEventA(nullptr, TRUE, initialState ? TRUE : FALSE, kernelName);
  if (!h) {
    if (error) *error = ::GetLastError();
    return nullptr;
  }
  Event* event = new (std::nothrow) Event(h);
  if (!event) {
    ::CloseHandle(h);
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return event;
}

void CloseEvent(Event* event) {
  if (!event) return;
  ::CloseHandle(event->handle);
  delete event;
}

void SetEvent(Event* event) {
  if (event) ::SetEvent(event->handle);
}

void ResetEvent(Event* event) {
  if (event) ::ResetEvent(event->handle);
}

WaitResult WaitForEvent(Event* event, uint32_t timeoutMs, SystemError* error) {
  if (!event) {
    if (error) *error = ERROR_INVALID_HANDLE;
    return WaitResult::kFailed;
  }
  DWORD rc = ::WaitForSingleObject(event->handle, timeoutMs == kInfinite ? INFINITE : timeoutMs);
  switch (rc) {
    case WAIT_OBJECT_0: return WaitResult::kSignaled;
    case WAIT_TIMEOUT: return WaitResult::kTimeout;
    default:
      // Only WAIT_FAILED sets the last error; another unexpected result is reported as its own
      // code.
      if (error) *error = rc == WAIT_FAILED ? ::GetLastError() : rc;
      return WaitResult::kFailed;
  }
}

// The zero timeout polls without blocking, and a manual-reset event stays set after it.
bool IsEventSet(Event* event) {
  return event && ::WaitForSingleObject(event->handle, 0) == WAIT_OBJECT_0;
}

void SetPrivateEventNames(bool on) {
  tPrivateNames = on;
}

}  // namespace kiv::platform
