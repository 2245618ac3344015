// The cancel of an open on Win32: a flag and a manual-reset event that every
// wait of the open waits for beside its own.
#include <windows.h>

#include <atomic>
#include <new>

#include "OpenCancel.h"

namespace kiv::platform {

struct OpenCancel::Impl {
  std::atomic<bool> cancelled{false};
  HANDLE event = nullptr;
};

OpenCancel::OpenCancel(Impl* impl) : impl_(impl) {}

OpenCancel* OpenCancel::Create(SystemError* error) {
  auto* impl = new (std::nothrow) Impl;
  if (!impl) {
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  impl->event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!impl->event) {
    if (error) *error = ::GetLastError();
    delete impl;
    return nullptr;
  }
  auto* cancel = new (std::nothrow) OpenCancel(impl);
  if (!cancel) {
    ::CloseHandle(impl->event);
    delete impl;
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return cancel;
}

OpenCancel::~OpenCancel() {
  ::CloseHandle(impl_->event);
  delete impl_;
}

void OpenCancel::Cancel() {
  impl_->cancelled = true;
  ::SetEvent(impl_->event);
}

void OpenCancel::Reset() {
  impl_->cancelled = false;
  ::ResetEvent(impl_->event);
}

bool OpenCancel::Cancelled() const {
  return impl_->cancelled.load();
}

intptr_t OpenCancel::Handle() const {
  return reinterpret_cast<intptr_t>(impl_->event);
}

SystemError CancelledError() {
  return ERROR_CANCELLED;
}

}  // namespace kiv::platform
