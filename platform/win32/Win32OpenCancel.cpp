// The cancel of an open on Win32: a flag. Ports here are devices, whose open
// does not wait.
#include <windows.h>

#include <atomic>
#include <new>

#include "OpenCancel.h"

namespace kiv::platform {

struct OpenCancel::Impl {
  std::atomic<bool> cancelled{false};
};

OpenCancel::OpenCancel(Impl* impl) : impl_(impl) {}

OpenCancel* OpenCancel::Create(SystemError* error) {
  auto* impl = new (std::nothrow) Impl;
  auto* cancel = impl ? new (std::nothrow) OpenCancel(impl) : nullptr;
  if (!cancel) {
    delete impl;
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return cancel;
}

OpenCancel::~OpenCancel() {
  delete impl_;
}

void OpenCancel::Cancel() {
  impl_->cancelled = true;
}

void OpenCancel::Reset() {
  impl_->cancelled = false;
}

bool OpenCancel::Cancelled() const {
  return impl_->cancelled.load();
}

intptr_t OpenCancel::Handle() const {
  return 0;
}

SystemError CancelledError() {
  return ERROR_CANCELLED;
}

}  // namespace kiv::platform
