// System error codes of the platform (errno on POSIX, GetLastError on Win32),
// kept unchanged in the library's error fields.
#pragma once

#include <cstdint>
#include <string>

#include "KivPlatform.h"

namespace kiv::platform {

using SystemError = uint32_t;

// The calling thread's last system error code.
SystemError LastSystemError();

// SystemErrorText, the system's text for a code, is public: KivPlatform.h.

// True for the code an overlapped call reports while its I/O is still pending
// (ERROR_IO_PENDING on Win32; never produced by the POSIX backend).
bool IsIoPending(SystemError code);

// The code of a file or device that does not exist.
SystemError FileNotFoundError();

}  // namespace kiv::platform
