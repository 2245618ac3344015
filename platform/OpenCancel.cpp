// The cancel of an open, the same on every backend: the state and the
// backend's wake-up change together under one lock, and the helper threads
// of the opens are joined before the object goes.
#include "OpenCancel.h"

#include <new>

#include "NetSocket.h"
#include "Wakeup.h"

namespace kiv::platform {

OpenCancel::OpenCancel(Wakeup* wakeup) : wakeup_(wakeup) {}

OpenCancel* OpenCancel::Create(SystemError* error) {
  Wakeup* wakeup = Wakeup::Create(error);
  if (!wakeup) return nullptr;
  auto* cancel = new (std::nothrow) OpenCancel(wakeup);
  if (!cancel) {
    delete wakeup;
    if (error) *error = NetFailureCode(NetFailure::kNoMemory);
  }
  return cancel;
}

OpenCancel::~OpenCancel() {
  std::unique_lock<std::mutex> lock(helpersGuard_);
  // The wait gives up helpersGuard_ while it sleeps, so a running helper can take it to store its
  // end; the wake-up is deleted after the last join.
  helperEnded_.wait(lock, [&] {
    for (const Helper& h : helpers_) {
      if (!h.ended) return false;
    }
    return true;
  });
  JoinEnded();
  lock.unlock();
  delete wakeup_;
}

void OpenCancel::Cancel() {
  std::lock_guard<std::mutex> lock(guard_);
  // The wake-up changes only when Cancelled() does. Hold, Cancel, Reset, Release raises it once,
  // in Hold, and lowers it once, in Release.
  if (!cancelled_ && holds_ == 0) wakeup_->Raise();
  cancelled_ = true;
}

void OpenCancel::Reset() {
  std::lock_guard<std::mutex> lock(guard_);
  if (cancelled_ && holds_ == 0) wakeup_->Lower();
  cancelled_ = false;
}

void OpenCancel::Hold() {
  std::lock_guard<std::mutex> lock(guard_);
  if (!cancelled_ && holds_ == 0) wakeup_->Raise();
  ++holds_;
}

void OpenCancel::Release() {
  std::lock_guard<std::mutex> lock(guard_);
  // An unmatched Release is ignored: from a count of -1 the next Hold would skip the raise and end
  // at 0, holding nothing.
  if (holds_ == 0) return;
  --holds_;
  if (!cancelled_ && holds_ == 0) wakeup_->Lower();
}

bool OpenCancel::Cancelled() const {
  std::lock_guard<std::mutex> lock(guard_);
  return cancelled_ || holds_ > 0;
}

intptr_t OpenCancel::Handle() const {
  return wakeup_->Handle();
}

void OpenCancel::JoinEnded() {
  for (auto it = helpers_.begin(); it != helpers_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // It has stored its end and only returns now.
    if (it->thread.joinable()) it->thread.join();
    it = helpers_.erase(it);
  }
}

bool OpenCancel::StartHelper(std::function<void()> work, SystemError* error) {
  std::lock_guard<std::mutex> lock(helpersGuard_);
  // Ended helpers leave the list first, so that the limit counts just those still running.
  JoinEnded();
  if (static_cast<int>(helpers_.size()) >= kMaxHelpers) {
    ++counts_.refused;
    if (error) *error = NetFailureCode(NetFailure::kBusy);
    return false;
  }
  try {
    helpers_.emplace_back();
    // List elements do not move, so the thread can keep this pointer while other helpers come and
    // go.
    Helper* helper = &helpers_.back();
    helper->thread = std::thread([this, helper, work = std::move(work)] {
      work();
      // StartHelper holds helpersGuard_ until the thread object is stored, so even work that ends
      // at once is not marked ended before there is a thread to join.
      std::lock_guard<std::mutex> end(helpersGuard_);
      helper->ended = true;
      helperEnded_.notify_all();
    });
  } catch (...) {
    // No memory, or no thread to be had.
    if (!helpers_.empty() && !helpers_.back().thread.joinable()) helpers_.pop_back();
    if (error) *error = NetFailureCode(NetFailure::kNoMemory);
    return false;
  }
  ++counts_.started;
  return true;
}

OpenCancel::HelperCounts OpenCancel::Helpers() const {
  std::lock_guard<std::mutex> lock(helpersGuard_);
  // running stays 0 in counts_ and is counted afresh here, since ended helpers remain listed until
  // the next StartHelper or the destructor.
  HelperCounts counts = counts_;
  for (const Helper& h : helpers_) counts.running += h.ended ? 0 : 1;
  return counts;
}

void OpenCancel::NoteAbandoned() {
  std::lock_guard<std::mutex> lock(helpersGuard_);
  ++counts_.abandoned;
}

}  // namespace kiv::platform
