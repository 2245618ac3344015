// System error codes of Win32: GetLastError and the system's message texts.
#include <windows.h>

#include "NetSocket.h"
#include "SystemError.h"

namespace kiv::platform {

SystemError LastSystemError() {
  return ::GetLastError();
}

std::string SystemErrorText(SystemError code) {
  // Codes known to NetFailureText get their text there and never reach the system's message table.
  if (const char* net = NetFailureText(code)) return net;
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
  // hence the cast and the LocalFree below; IGNORE_INSERTS leaves sequences such as %1 alone, as
  // no arguments are passed.
  DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  std::string result;
  if (length && text) {
    result.assign(text, length);
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) {
      result.pop_back();
    }
  }
  if (text) ::LocalFree(text);
  // Reached when no message was found or trimming left nothing, so the caller gets a non-empty
  // text.
  if (result.empty()) result = "System error " + std::to_string(code);
  return result;
}

bool IsIoPending(SystemError code) {
  return code == ERROR_IO_PENDING;
}

SystemError FileNotFoundError() {
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace kiv::platform
