// What a host reaches of the platform layer: the message a waiting call hands
// to the host's sink, the map from COM port numbers to devices, the notice
// handler, and the system's text of an error code.
#pragma once

#include <cstdint>
#include <string>

#include "KivExport.h"

/// One message of the calling thread, handed to the host's message sink while
/// a call waits. On Win32 a window message taken from the thread's queue; on
/// POSIX, where there is no queue, every pass of the waiting call delivers one
/// message with `message` 0 and the time of the pass.
struct KivHostMessage {
  void* window = nullptr;  ///< The message's window (Win32); null on POSIX.
  uint32_t message = 0;    ///< The message number; 0 on POSIX.
  uintptr_t wParam = 0;    ///< First message parameter.
  intptr_t lParam = 0;     ///< Second message parameter.
  uint32_t time = 0;       ///< When the message was posted, in ms of the system's clock.
  int32_t x = 0;           ///< Cursor position when the message was posted (Win32).
  int32_t y = 0;           ///< Cursor position when the message was posted (Win32).
};

extern "C" {
/// Maps the zero-based port number of ComConfigData::portNumber to a device
/// path (a USB serial adapter, a pseudo-terminal) or a network port
/// ("tcp://HOST:PORT", "rfc2217://HOST:PORT"). A null or empty path removes
/// the mapping. An unmapped "COMn" opens the backend's default device for port
/// n (/dev/ttyS<n-1> on Linux). Process-wide. On Windows, where COM names are
/// the system's, only network paths are mapped.
KIV_API void KivMapComPort(int portNumber, const char* devicePath);

/// A host's receiver of the library's notices: a caption and a text.
typedef void (*KivNoticeHandler)(void* context, const char* caption, const char* text);

/// Installs the notice handler, called with `context` on the thread that shows
/// the notice; null restores the backend's default (standard error on POSIX, a
/// message box on Win32). Process-wide.
KIV_API void KivSetNoticeHandler(KivNoticeHandler handler, void* context);
}

namespace kiv::platform {

/// The system's text for a system error code (errno on POSIX, GetLastError on
/// Win32), as result class 2 reports them, without a trailing line break.
KIV_API std::string SystemErrorText(uint32_t code);

}  // namespace kiv::platform
