// The default notice on Win32: a message box with no owner window. A host
// that installs a handler of its own replaces it; a null handler brings it back.
#include <windows.h>

#include "Notice.h"

namespace kiv::platform {

void ShowDefaultNotice(const char* caption, const char* text) {
  ::MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONINFORMATION);
}

}  // namespace kiv::platform
