// A re-entrant mutex and a lock on it with a timeout, in the roles the job lists
// and the runner give them.
#pragma once

#include <cstdint>
#include <memory>

#include "Deadline.h"

class CMutex {
 public:
  CMutex();
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Takes the mutex, waiting at most timeoutMs (kInfinite: without limit).
  // Re-entrant for the thread that holds it.
  bool Lock(uint32_t timeoutMs = kiv::platform::kInfinite);
  void Unlock();

 private:
  struct Impl;
  Impl* impl_;
};

// Holds a CMutex for a scope; releases it on every exit path.
class CSingleLock {
 public:
  explicit CSingleLock(CMutex* mutex, bool initialLock = false);
  ~CSingleLock();
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

  bool Lock(uint32_t timeoutMs = kiv::platform::kInfinite);
  bool Unlock();
  bool IsLocked() const { return locked_; }

 private:
  CMutex* mutex_;
  bool locked_ = false;
};
