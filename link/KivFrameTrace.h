// The frame trace: a process-wide hook that sees every byte string the library
// writes to and reads from the line, with its direction.
#pragma once

#include <cstdint>

#include "KivExport.h"

extern "C" {
/// Receives traced bytes. `fromMaster` is 1 for bytes the library wrote (whole
/// SD2 and SD1 frames), 0 for bytes it read (whatever one read delivered: a
/// hunted byte, a header, the rest of a frame, a CRC trailer). It runs on the
/// thread that moves the bytes (the worker thread) and must not call
/// KivSetFrameTrace.
typedef void (*KivFrameTraceHandler)(void* context, int fromMaster, const uint8_t* bytes,
                                     uint32_t count);

/// Installs the trace handler, called with `context`; null switches the trace
/// off (its default; off, it costs one atomic load per transfer). Once this
/// returns, the previous handler is no longer called.
KIV_API void KivSetFrameTrace(KivFrameTraceHandler handler, void* context);
}
