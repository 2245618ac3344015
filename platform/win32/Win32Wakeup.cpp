// The wake-up on Win32: a manual-reset event.
#include <windows.h>

#include <new>

#include "OpenCancel.h"
#include "Wakeup.h"

namespace kiv::platform {

struct Wakeup::Impl {
  HANDLE event = nullptr;
};

Wakeup::Wakeup(Impl* impl) : impl_(impl) {}

Wakeup* Wakeup::Create(SystemError* error) {
  auto* impl = new (std::nothrow) Impl;
  if (!impl) {
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // Manual reset, initially unsignalled: a Raise that comes before the wait is not lost, and the
  // event stays signalled for every waiter until Lower.
  impl->event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!impl->event) {
    if (error) *error = ::GetLastError();
    delete impl;
    return nullptr;
  }
  auto* wakeup = new (std::nothrow) Wakeup(impl);
  // No object has taken over the event and its record yet, so both are released here; the null
  // pointer is then returned below.
  if (!wakeup) {
    ::CloseHandle(impl->event);
    delete impl;
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return wakeup;
}

Wakeup::~Wakeup() {
  ::CloseHandle(impl_->event);
  delete impl_;
}

void Wakeup::Raise() {
  ::SetEvent(impl_->event);
}

void Wakeup::Lower() {
  ::ResetEvent(impl_->event);
}

// The event still belongs to this object: the value is good only until the destructor closes it,
// and the caller must not close it.
intptr_t Wakeup::Handle() const {
  return reinterpret_cast<intptr_t>(impl_->event);
}

SystemError CancelledError() {
  return ERROR_CANCELLED;
}

}  // namespace kiv::platform
