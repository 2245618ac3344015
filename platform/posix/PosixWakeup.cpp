// The wake-up on POSIX: a pipe that holds one byte while raised.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "OpenCancel.h"
#include "Wakeup.h"

namespace kiv::platform {

struct Wakeup::Impl {
  int pipe[2] = {-1, -1};
};

Wakeup::Wakeup(Impl* impl) : impl_(impl) {}

Wakeup* Wakeup::Create(SystemError* error) {
  auto* impl = new (std::nothrow) Impl;
  if (!impl) {
    if (error) *error = ENOMEM;
    return nullptr;
  }
  if (::pipe2(impl->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = errno;
    delete impl;
    return nullptr;
  }
  auto* wakeup = new (std::nothrow) Wakeup(impl);
  if (!wakeup) {
    ::close(impl->pipe[0]);
    ::close(impl->pipe[1]);
    delete impl;
    if (error) *error = ENOMEM;
  }
  return wakeup;
}

Wakeup::~Wakeup() {
  ::close(impl_->pipe[0]);
  ::close(impl_->pipe[1]);
  delete impl_;
}

void Wakeup::Raise() {
  const char byte = 1;
  // An empty pipe always takes one byte.
  while (::write(impl_->pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void Wakeup::Lower() {
  char byte = 0;
  while (::read(impl_->pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

intptr_t Wakeup::Handle() const {
  return impl_->pipe[0];
}

SystemError CancelledError() {
  return ECANCELED;
}

}  // namespace kiv::platform
