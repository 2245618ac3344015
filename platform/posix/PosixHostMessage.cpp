// Host messages on POSIX: there is no thread message queue, so every call
// delivers one empty message stamped with the monotonic time in ms.
#include <time.h>

#include "HostMessage.h"

namespace kiv::platform {

bool PeekHostMessage(KivHostMessage* message) {
  if (!message) return false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *message = KivHostMessage{};
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  message->time = static_cast<uint32_t>(ms);
  return true;
}

}  // namespace kiv::platform
