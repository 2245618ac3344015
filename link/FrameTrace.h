// Frame trace: a process-wide hook that sees every byte string the telegrams
// write to and read from the line, with its direction. Off by default; when
// off it costs one atomic load per transfer.
#pragma once

#include <cstdint>

#include "KivExport.h"

extern "C" {
// fromMaster is 1 for bytes the library wrote (whole SD2 and SD1 frames), 0
// for bytes it read (whatever one read delivered: a hunted byte, a header, the
// rest of a frame, a CRC trailer). Installing null switches the trace off. The
// handler runs on the thread that moves the bytes (the worker thread); it must
// not call KivSetFrameTrace. Once KivSetFrameTrace returns, the previous
// handler is no longer called.
typedef void (*KivFrameTraceHandler)(void* context, int fromMaster, const uint8_t* bytes,
                                     uint32_t count);
KIV_API void KivSetFrameTrace(KivFrameTraceHandler handler, void* context);
}

namespace kiv::link {
// Hands the bytes to the installed handler, if any.
void TraceFrame(bool fromMaster, const uint8_t* bytes, uint32_t count);
}  // namespace kiv::link
