// A level wake-up that waits of the backend can wait for beside their own
// handle: a pipe's read end on POSIX (readable while raised), a manual-reset
// event on Win32. OpenCancel raises and lowers it under its lock; nothing
// else does.
#pragma once

#include <cstdint>

#include "SystemError.h"

namespace kiv::platform {

class Wakeup {
 public:
  // nullptr with the system code in *error.
  static Wakeup* Create(SystemError* error);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Raise on a lowered wake-up and Lower on a raised one only: each moves
  // exactly one state.
  void Raise();
  void Lower();
  intptr_t Handle() const;

 private:
  struct Impl;
  explicit Wakeup(Impl* impl);
  Impl* impl_;
};

}  // namespace kiv::platform
