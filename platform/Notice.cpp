// The notice channel: a process-wide handler, the backend's default notice
// (standard error, a message box) when none is installed.
#include "Notice.h"

#include <mutex>

namespace {

std::mutex gNoticeGuard;
KivNoticeHandler gHandler = nullptr;
void* gContext = nullptr;

}  // namespace

extern "C" KIV_API void KivSetNoticeHandler(KivNoticeHandler handler, void* context) {
  std::lock_guard<std::mutex> lock(gNoticeGuard);
  gHandler = handler;
  gContext = handler ? context : nullptr;
}

namespace kiv::platform {

void ShowNotice(const char* caption, const char* text) {
  KivNoticeHandler handler;
  void* context;
  {
    std::lock_guard<std::mutex> lock(gNoticeGuard);
    handler = gHandler;
    context = gContext;
  }
  if (!caption) caption = "";
  if (!text) text = "";
  // The handler runs outside the lock, so it may install another handler.
  if (handler) {
    try {
      handler(context, caption, text);
    } catch (...) {
      // A host handler that throws must not unwind through the library.
    }
    return;
  }
  ShowDefaultNotice(caption, text);
}

}  // namespace kiv::platform
