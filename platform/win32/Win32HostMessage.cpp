// Window messages of the calling thread's queue, handed to the host's sink.
#include <windows.h>

#include "HostMessage.h"

namespace kiv::platform {

bool PeekHostMessage(KivHostMessage* message) {
  MSG msg;
  if (!message || !::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  message->window = msg.hwnd;
  message->message = msg.message;
  message->wParam = msg.wParam;
  message->lParam = msg.lParam;
  message->time = msg.time;
  message->x = msg.pt.x;
  message->y = msg.pt.y;
  return true;
}

}  // namespace kiv::platform
