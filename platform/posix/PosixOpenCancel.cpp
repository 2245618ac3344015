// The cancel of an open on POSIX: a flag and a pipe whose read end every wait
// of the open polls beside its socket.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "OpenCancel.h"

namespace kiv::platform {

struct OpenCancel::Impl {
  std::atomic<bool> cancelled{false};
  int pipe[2] = {-1, -1};
};

OpenCancel::OpenCancel(Impl* impl) : impl_(impl) {}

OpenCancel* OpenCancel::Create(SystemError* error) {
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
  auto* cancel = new (std::nothrow) OpenCancel(impl);
  if (!cancel) {
    ::close(impl->pipe[0]);
    ::close(impl->pipe[1]);
    delete impl;
    if (error) *error = ENOMEM;
  }
  return cancel;
}

OpenCancel::~OpenCancel() {
  ::close(impl_->pipe[0]);
  ::close(impl_->pipe[1]);
  delete impl_;
}

void OpenCancel::Cancel() {
  impl_->cancelled = true;
  const char byte = 1;
  // A full pipe already wakes every poller.
  [[maybe_unused]] const ssize_t n = ::write(impl_->pipe[1], &byte, 1);
}

void OpenCancel::Reset() {
  impl_->cancelled = false;
  char buffer[64];
  for (int i = 0; i < 64 && ::read(impl_->pipe[0], buffer, sizeof buffer) > 0; ++i) {
  }
}

bool OpenCancel::Cancelled() const {
  return impl_->cancelled.load();
}

intptr_t OpenCancel::Handle() const {
  return impl_->pipe[0];
}

SystemError CancelledError() {
  return ECANCELED;
}

}  // namespace kiv::platform
