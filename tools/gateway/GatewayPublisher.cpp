#include "GatewayPublisher.h"

#include <algorithm>

namespace kivgw {

Publisher::Publisher(DiskQueue* queue, size_t window) : queue_(queue), window_(window) {}

Publisher::~Publisher() {
  Stop();
}

void Publisher::Attach(MqttSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = session;
  if (!inflight_.empty()) {
    uint64_t lowest = inflight_.begin()->second;
    for (const auto& [mid, seq] : inflight_) lowest = std::min(lowest, seq);
    cursor_ = std::min(cursor_, lowest - 1);
    inflight_.clear();
  }
  changed_.notify_all();
}

void Publisher::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void Publisher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  queue_->Wake();
  if (thread_.joinable()) thread_.join();
  std::vector<uint64_t> acked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acked.swap(acked_);
  }
  queue_->Remove(acked);
}

void Publisher::OnConnected() {
  changed_.notify_all();
  queue_->Wake();
}

void Publisher::OnDelivered(int mid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inflight_.find(mid);
  if (it == inflight_.end()) return;  // a status or a write result
  acked_.push_back(it->second);
  inflight_.erase(it);
  changed_.notify_all();
}

bool Publisher::Flush(std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool empty = inflight_.empty() && acked_.empty() && cursor_ >= queue_->LastSeq();
    if (empty) return true;
    // Without a connection nothing more goes out: the rest stays on disk.
    if (session_ == nullptr || !session_->Connected()) return false;
    if (changed_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= end)
      return inflight_.empty() && acked_.empty() && cursor_ >= queue_->LastSeq();
  }
}

void Publisher::Run() {
  for (;;) {
    std::vector<uint64_t> acked;
    size_t room = 0;
    uint64_t after = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
        return stop_ || !acked_.empty() ||
               (session_ != nullptr && session_->Connected() && inflight_.size() < window_);
      });
      if (stop_) return;
      acked.swap(acked_);
      if (session_ != nullptr && session_->Connected()) room = window_ - inflight_.size();
      after = cursor_;
    }
    queue_->Remove(acked);
    if (room == 0) continue;
    const auto batch =
        queue_->Take(after, std::min<size_t>(room, 256), std::chrono::milliseconds(200));
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return;
    if (cursor_ != after) continue;  // a new session reset the cursor meanwhile
    for (const auto& m : batch) {
      // Under the lock: the acknowledgement may come before Publish returns.
      const int mid = session_ != nullptr ? session_->Publish(m.topic, m.payload, m.retain) : -1;
      if (mid < 0) break;  // not connected any more: from here again later
      inflight_[mid] = m.seq;
      cursor_ = m.seq;
      ++published_;
    }
  }
}

}  // namespace kivgw
