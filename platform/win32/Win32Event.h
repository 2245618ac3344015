// The Win32 event behind kiv::platform::Event: a manual-reset kernel event.
#pragma once

#include <windows.h>

namespace kiv::platform {

class Event {
 public:
  explicit Event(HANDLE h) : handle(h) {}
  HANDLE handle;
};

// The kernel handle of an event; nullptr for a null event.
inline HANDLE NativeHandle(Event* event) {
  return event ? event->handle : nullptr;
}

}  // namespace kiv::platform
