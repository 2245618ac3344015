// Files on the PC through the Win32 file calls, not shared while open.
#include <windows.h>

#include <new>

#include "File.h"

namespace kiv::platform {

// Owns one Win32 file handle per File and turns each failed call into a system error code, with 0
// for success. The two factories open the handle and pass it through Wrap, which either gives it
// to a new File or closes it. INVALID_HANDLE_VALUE in Impl marks a closed file, and Size, Read,
// Write and Flush check for it first.
struct File::Impl {
  HANDLE handle;
};

namespace {

// Hands an open handle to a new File made by make(handle); closes the handle
// when that fails.
template <typename Make>
File* Wrap(HANDLE h, SystemError* error, Make make) {
  if (h == INVALID_HANDLE_VALUE) {
    // Read before any other call can overwrite the thread's last error.
    if (error) *error = ::GetLastError();
    return nullptr;
  }
  File* file = make(h);
  if (!file) {
    ::CloseHandle(h);
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return file;
}

}  // namespace

File::File(Impl* impl) : impl_(impl) {}

File* File::CreateReplacing(const char* path, SystemError* error) {
  if (!path) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // CREATE_ALWAYS empties a file that already exists; the zero share mode makes other opens fail
  // while this handle is open.
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return Wrap(h, error, [](HANDLE fh) -> File* {
    Impl* impl = new (std::nothrow) Impl{fh};
    File* file = impl ? new (std::nothrow) File(impl) : nullptr;
    // Covers a failed File allocation after Impl succeeded; the handle is left to Wrap, which
    // closes it on a null result.
    if (!file) delete impl;
    return file;
  });
}

File* File::OpenExisting(const char* path, SystemError* error) {
  if (!path) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  HANDLE h =
      ::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return Wrap(h, error, [](HANDLE fh) -> File* {
    Impl* impl = new (std::nothrow) Impl{fh};
    File* file = impl ? new (std::nothrow) File(impl) : nullptr;
    if (!file) delete impl;
    return file;
  });
}

File::~File() {
  // A close error is lost here; a caller that needs it calls Close first.
  Close();
  delete impl_;
}

SystemError File::TooLargeError() {
  return ERROR_FILE_TOO_LARGE;
}

SystemError File::Size(uint64_t* size) {
  if (impl_->handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  LARGE_INTEGER whole;
  if (!::GetFileSizeEx(impl_->handle, &whole)) return ::GetLastError();
  if (size) *size = static_cast<uint64_t>(whole.QuadPart);
  return 0;
}

// At the end of the file this succeeds with *got at 0, so the count, not the return value, tells
// the end. With 10 bytes left, a request for 64 gives 10.
SystemError File::Read(void* buffer, uint32_t length, uint32_t* got) {
  if (got) *got = 0;
  if (impl_->handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD moved = 0;
  if (!::ReadFile(impl_->handle, buffer, length, &moved, nullptr)) return ::GetLastError();
  if (got) *got = moved;
  return 0;
}

SystemError File::Write(const void* buffer, uint32_t length, uint32_t* written) {
  // Cleared first, so that a failed write reports no bytes.
  if (written) *written = 0;
  if (impl_->handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD moved = 0;
  if (!::WriteFile(impl_->handle, buffer, length, &moved, nullptr)) return ::GetLastError();
  if (written) *written = moved;
  return 0;
}

SystemError File::Flush() {
  if (impl_->handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  return ::FlushFileBuffers(impl_->handle) ? 0 : ::GetLastError();
}

SystemError File::Close() {
  if (impl_->handle == INVALID_HANDLE_VALUE) return 0;
  HANDLE h = impl_->handle;
  // Marked closed before the call, so the handle is never closed twice, even if CloseHandle fails.
  // A second Close returns 0.
  impl_->handle = INVALID_HANDLE_VALUE;
  return ::CloseHandle(h) ? 0 : ::GetLastError();
}

}  // namespace kiv::platform
