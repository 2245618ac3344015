// The default notice on POSIX: one line on standard error.
#include <cstdio>

#include "Notice.h"

namespace kiv::platform {

void ShowDefaultNotice(const char* caption, const char* text) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

}  // namespace kiv::platform
