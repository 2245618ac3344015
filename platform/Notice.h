// The host's notice channel: a host-installable handler that receives a
// caption and a text; by default the backend shows the notice itself (standard
// error on POSIX, a message box on Win32).
#pragma once

#include "KivExport.h"

extern "C" {
typedef void (*KivNoticeHandler)(void* context, const char* caption, const char* text);
// Installs the handler (null restores the backend's default). Process-wide.
KIV_API void KivSetNoticeHandler(KivNoticeHandler handler, void* context);
}

namespace kiv::platform {
// Shows a notice through the installed handler, or the default notice.
void ShowNotice(const char* caption, const char* text);
// The backend's own notice: standard error on POSIX, a message box on Win32.
void ShowDefaultNotice(const char* caption, const char* text);
}  // namespace kiv::platform
