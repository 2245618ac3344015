// CMutex on a standard mutex and condition variable: an owner and a recursion
// count, so that the holder may take it again and others wait with a deadline.
#include "Mutex.h"

#include <condition_variable>
#include <mutex>
#include <thread>

struct CMutex::Impl {
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;  // default id: not held
  uint32_t depth = 0;
};

CMutex::CMutex() : impl_(new Impl) {}

CMutex::~CMutex() {
  delete impl_;
}

bool CMutex::Lock(uint32_t timeoutMs) {
  const std::thread::id self = std::this_thread::get_id();
  const kiv::platform::Deadline deadline(timeoutMs);
  std::unique_lock<std::mutex> lock(impl_->guard);
  if (impl_->owner == self) {
    ++impl_->depth;
    return true;
  }
  auto isFree = [this] { return impl_->owner == std::thread::id(); };
  if (deadline.Infinite()) {
    impl_->released.wait(lock, isFree);
  } else if (!impl_->released.wait_until(lock, deadline.End(), isFree)) {
    return false;
  }
  impl_->owner = self;
  impl_->depth = 1;
  return true;
}

void CMutex::Unlock() {
  std::lock_guard<std::mutex> lock(impl_->guard);
  // Only the holder can release; anything else is ignored.
  if (impl_->owner != std::this_thread::get_id() || impl_->depth == 0) return;
  if (--impl_->depth == 0) {
    impl_->owner = std::thread::id();
    impl_->released.notify_one();
  }
}

CSingleLock::CSingleLock(CMutex* mutex, bool initialLock) : mutex_(mutex) {
  if (initialLock) Lock();
}

CSingleLock::~CSingleLock() {
  Unlock();
}

bool CSingleLock::Lock(uint32_t timeoutMs) {
  if (!mutex_) return false;
  if (locked_) return true;
  locked_ = mutex_->Lock(timeoutMs);
  return locked_;
}

bool CSingleLock::Unlock() {
  if (locked_ && mutex_) {
    mutex_->Unlock();
    locked_ = false;
  }
  return true;
}
