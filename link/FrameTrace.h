// The library's side of the frame trace (the host's side is KivFrameTrace.h).
#pragma once

#include <cstdint>

#include "KivFrameTrace.h"

namespace kiv::link {
// Hands the bytes to the installed handler, if any.
void TraceFrame(bool fromMaster, const uint8_t* bytes, uint32_t count);
}  // namespace kiv::link
