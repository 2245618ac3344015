// Notices on Win32 are message boxes with no owner window. The box is
// installed as the process's notice handler when the library loads; a host
// that installs a handler of its own replaces it.
#include <windows.h>

#include "Notice.h"

namespace {

void MessageBoxNotice(void*, const char* caption, const char* text) {
  ::MessageBoxA(nullptr, text ? text : "", caption ? caption : "", MB_OK | MB_ICONINFORMATION);
}

struct InstallMessageBoxNotice {
  InstallMessageBoxNotice() { KivSetNoticeHandler(&MessageBoxNotice, nullptr); }
};

const InstallMessageBoxNotice installMessageBoxNotice;

}  // namespace
