// System error codes on POSIX: errno values and their strerror texts.
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "NetSocket.h"
#include "PosixResolveError.h"
#include "SystemError.h"

namespace kiv::platform {

namespace {

// strerror_r comes in two flavours; both overloads pick the text out.
[[maybe_unused]] const char* PickText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* PickText(const char* result, const char*) {
  return result;
}

}  // namespace

SystemError LastSystemError() {
  return static_cast<SystemError>(errno);
}

SystemError ResolveError(int gaiCode, int savedErrno) {
  if (gaiCode == EAI_SYSTEM) return static_cast<SystemError>(savedErrno);
  return kResolveErrorBase | static_cast<SystemError>(gaiCode < 0 ? -gaiCode : gaiCode);
}

bool IsResolveError(SystemError code, int* gaiCode) {
  if ((code & kResolveErrorBase) == 0 || (code & ~kResolveErrorBase) > 0xFFFFu) return false;
  // The EAI_ codes are negative on glibc and musl, positive elsewhere.
  const int magnitude = static_cast<int>(code & ~kResolveErrorBase);
  *gaiCode = EAI_NONAME < 0 ? -magnitude : magnitude;
  return true;
}

std::string SystemErrorText(SystemError code) {
  if (const char* net = NetFailureText(code)) return net;
  int gaiCode = 0;
  if (IsResolveError(code, &gaiCode)) return ::gai_strerror(gaiCode);
  char buffer[256] = {0};
  const char* text = PickText(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
  std::string result = (text && *text) ? text : "";
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  if (result.empty()) result = "System error " + std::to_string(code);
  return result;
}

bool IsIoPending(SystemError) {
  return false;
}

SystemError FileNotFoundError() {
  return ENOENT;
}

}  // namespace kiv::platform
