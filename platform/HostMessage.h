// The messages of the calling thread that a waiting call hands to the host's
// message sink (KivHostMessage, KivPlatform.h).
#pragma once

#include "KivPlatform.h"

namespace kiv::platform {
// Removes one pending message of the calling thread; false when none waits.
bool PeekHostMessage(KivHostMessage* message);
}  // namespace kiv::platform
