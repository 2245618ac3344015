// Ends the opening of a port (name resolution, connecting, negotiating) at
// once, from another thread: a manager hands one to every Open and cancels it
// when the host closes the line or asks the running job to end. A port's
// waits without a time limit end by it too.
//
// The rule, the same on every backend: the cancelled state and the backend's
// wake-up (Wakeup.h) change together under one lock, so that a cancel racing
// a Reset is either wholly before it (and cleared by it) or wholly after it
// (and in force), never a wake-up without the state that a wait would then
// find again and again; and a Hold cannot be cleared by a Reset at all.
//
// It also owns the helper threads of the opens made with it (name lookups,
// which no system call can cancel): an open that gives up on one leaves it to
// end by itself, at most kMaxHelpers run at a time, and the destructor joins
// them all, so that none outlives the manager that made them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "SystemError.h"

namespace kiv::platform {

class Wakeup;

class OpenCancel {
 public:
  // The helper threads that may run at once; a further one is refused.
  static constexpr int kMaxHelpers = 4;

  // nullptr with the system code in *error when the backend's wake-up cannot
  // be made.
  static OpenCancel* Create(SystemError* error);
  // Joins every helper thread (a lookup the resolver still holds ends by the
  // resolver's own timeouts).
  ~OpenCancel();
  OpenCancel(const OpenCancel&) = delete;
  OpenCancel& operator=(const OpenCancel&) = delete;

  // Any thread: every wait of an open under way, and of any open until the
  // next Reset, ends with ECANCELED (ERROR_CANCELLED on Win32).
  void Cancel();
  // Before an open that is to run: clears the cancels made before it.
  void Reset();
  // Any thread: cancels every open from now until the matching Release,
  // whatever Reset is called meanwhile (a caller that waits for the line while
  // another thread may be about to open it).
  void Hold();
  void Release();
  bool Cancelled() const;
  // The backend's wake-up (a descriptor to poll on POSIX, an event on Win32):
  // signalled exactly while Cancelled() is true.
  intptr_t Handle() const;

  // Runs work on a helper thread. false with the system code when kMaxHelpers
  // run already or the thread cannot be started (work is then not run).
  bool StartHelper(std::function<void()> work, SystemError* error);
  struct HelperCounts {
    int running = 0;         // helper threads not yet ended
    uint64_t started = 0;    // in the object's life
    uint64_t refused = 0;    // refused because kMaxHelpers ran
    uint64_t abandoned = 0;  // given up on by their open (timeout, cancel)
  };
  HelperCounts Helpers() const;
  // An open gave up waiting for its helper (counted; the helper runs on).
  void NoteAbandoned();

 private:
  struct Helper {
    std::thread thread;
    bool ended = false;
  };
  explicit OpenCancel(Wakeup* wakeup);
  void JoinEnded();  // with helpersGuard_ held

  Wakeup* wakeup_;
  mutable std::mutex guard_;  // cancelled_, holds_ and the wake-up together
  bool cancelled_ = false;
  int holds_ = 0;

  mutable std::mutex helpersGuard_;
  std::condition_variable helperEnded_;
  std::list<Helper> helpers_;
  HelperCounts counts_;
};

// The code of an open ended by OpenCancel.
SystemError CancelledError();

}  // namespace kiv::platform
