// The host's notice channel, in place of message boxes: a host-installable
// handler that receives a caption and a text; by default the notice is written
// to standard error.
#pragma once

#include "KivExport.h"

extern "C" {
typedef void (*KivNoticeHandler)(void* context, const char* caption, const char* text);
// Installs the handler (null restores the default). Process-wide.
KIV_API void KivSetNoticeHandler(KivNoticeHandler handler, void* context);
}

namespace kiv::platform {
// Shows a notice through the installed handler.
void ShowNotice(const char* caption, const char* text);
}  // namespace kiv::platform
