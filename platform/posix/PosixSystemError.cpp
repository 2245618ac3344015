// System error codes on POSIX: errno values and their strerror texts.
#include <cerrno>
#include <cstring>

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

std::string SystemErrorText(SystemError code) {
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
