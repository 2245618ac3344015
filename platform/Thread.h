// The worker thread: created suspended, resumed, with an identifier; sleeping
// and the calling thread's identifier.
#pragma once

#include <cstdint>
#include <functional>

#include "SystemError.h"

namespace kiv::platform {

class Thread {
 public:
  // Creates the thread suspended; it runs body once resumed.
  explicit Thread(std::function<void()> body);
  // Waits for the thread to end when it was started.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts (or continues) the thread. 0 or the system code.
  SystemError Resume();
  // Suspends a running thread. 0 or the system code (the POSIX backend cannot
  // suspend a running thread and reports that as a system error).
  SystemError Suspend();
  // Waits up to timeoutMs for the thread to end; true when it has ended (or
  // never started).
  bool Join(uint32_t timeoutMs);
  // True while the thread function runs.
  bool Running() const;
  uint32_t Id() const;

 private:
  struct Impl;
  Impl* impl_;
};

uint32_t CurrentThreadId();

// Sleeps the calling thread for ms milliseconds.
void SleepMs(uint32_t ms);

// A pause the protocol mandates (the 5 ms before a first poll, idleSleep after
// filing a job): ms milliseconds that end as soon as they are due, not later
// (POSIX: a sleep to just before the end and a wait of a few microseconds on
// the clock; elsewhere SleepMs).
void PauseMs(uint32_t ms);

// The pause between two polls: ms milliseconds on a timer of the calling
// thread, whose expiry is looked for in steps of about 5 ms (on Win32 a thread
// timer and its message; elsewhere a monotonic deadline, the last step ending
// as PauseMs does).
void WaitThreadTimer(uint32_t ms);

}  // namespace kiv::platform
