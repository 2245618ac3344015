// Messages handed to the host's message sink while a call waits.
#pragma once

#include <cstdint>

#include "KivExport.h"

// One message of the calling thread. On Win32 a window message taken from the
// thread's queue; on POSIX, where there is no queue, every pass of the waiting
// call delivers one message with `message` 0 and the time of the pass.
struct KivHostMessage {
  void* window = nullptr;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  uint32_t time = 0;
  int32_t x = 0;
  int32_t y = 0;
};

namespace kiv::platform {
// Removes one pending message of the calling thread; false when none waits.
bool PeekHostMessage(KivHostMessage* message);
}  // namespace kiv::platform
