// The library's side of the notice channel (the host's handler is installed
// through KivSetNoticeHandler, KivPlatform.h).
#pragma once

#include "KivPlatform.h"

namespace kiv::platform {
// Shows a notice through the installed handler, or the default notice.
void ShowNotice(const char* caption, const char* text);
// The backend's own notice: standard error on POSIX, a message box on Win32.
void ShowDefaultNotice(const char* caption, const char* text);
}  // namespace kiv::platform
