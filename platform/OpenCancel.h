// Ends the opening of a port (name resolution, connecting, negotiating) at
// once, from another thread: a manager hands one to every Open and cancels it
// when the host closes the line or asks the running job to end.
#pragma once

#include <cstdint>

#include "SystemError.h"

namespace kiv::platform {

class OpenCancel {
 public:
  // nullptr with the system code in *error when the backend's wake-up cannot
  // be made.
  static OpenCancel* Create(SystemError* error);
  ~OpenCancel();
  OpenCancel(const OpenCancel&) = delete;
  OpenCancel& operator=(const OpenCancel&) = delete;

  // Any thread: every wait of an open under way, and of any open until the
  // next Reset, ends with ECANCELED (ERROR_CANCELLED on Win32).
  void Cancel();
  // Before an open that is to run.
  void Reset();
  bool Cancelled() const;
  // The backend's wake-up (a descriptor to poll on POSIX).
  intptr_t Handle() const;

 private:
  struct Impl;
  explicit OpenCancel(Impl* impl);
  Impl* impl_;
};

// The code of an open ended by OpenCancel.
SystemError CancelledError();

}  // namespace kiv::platform
