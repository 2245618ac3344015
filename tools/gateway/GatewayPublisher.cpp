#include "GatewayPublisher.h"

#include <algorithm>
#include <limits>

#include "GatewayLog.h"

namespace kivgw {

namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kMostBackoff = std::chrono::seconds(60);
// A topic's refusals are logged once, then at most once in this time.
constexpr auto kRefusalLogPause = std::chrono::seconds(60);
constexpr size_t kMostPerTake = 256;
constexpr size_t kRemoveBatch = 512;

}  // namespace

Publisher::Publisher(DiskQueue* queue, size_t window)
    : queue_(queue), maxWindow_(std::max<size_t>(window, 1)), window_(maxWindow_) {}

Publisher::~Publisher() {
  Stop();
}

void Publisher::ResetLocked(bool broken) {
  // A broker may close the connection on a message instead of refusing it
  // (mosquitto 2.0 without a queue bound does so at a refusal, before its
  // answer is out). Right after a break the messages go out one at a time;
  // the one alone in flight when the connection breaks again is held like a
  // refused one, and so is a held topic's retry in flight at a break: each
  // such message costs one reconnect per back-off period, not one each time.
  std::vector<InFlight> suspects;
  for (const auto& [mid, f] : inflight_) {
    if (!broken) break;
    auto h = held_.find(f.topic);
    const bool probe = f.held && h != held_.end() && h->second.probe == f.seq;
    if (probe || (cautiousLeft_ > 0 && inflight_.size() == 1)) suspects.push_back(f);
  }
  // What was in flight is the queue's again: the stream goes back to just
  // before the lowest of it; a held topic retries or releases from there.
  uint64_t lowest = std::numeric_limits<uint64_t>::max();
  for (const auto& [mid, f] : inflight_) {
    if (!f.held) {
      lowest = std::min(lowest, f.seq);
      continue;
    }
    auto h = held_.find(f.topic);
    if (h == held_.end()) continue;
    if (h->second.probe == f.seq && suspects.empty()) h->second.probe = 0;
    if (h->second.releasing) h->second.releaseAfter = std::min(h->second.releaseAfter, f.seq - 1);
  }
  if (lowest != std::numeric_limits<uint64_t>::max()) cursor_ = std::min(cursor_, lowest - 1);
  cautiousLeft_ = broken ? inflight_.size() - suspects.size() : 0;
  inflight_.clear();
  queue_->ClearInFlight(acked_);  // the delivered ones stay marked until removed
  for (const auto& f : suspects)
    RefusedLocked(f, "the broker closed the connection while it was in flight");
  ++epoch_;
}

void Publisher::Attach(MqttSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = session;
  connected_ = false;
  ResetLocked(false);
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

void Publisher::OnConnected(unsigned receiveMaximum) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    // Never more in flight than the broker takes: the rest waits here, in
    // the queue, and not in the library.
    window_ = std::max<size_t>(1, std::min<size_t>(maxWindow_, receiveMaximum));
    ++epoch_;
  }
  changed_.notify_all();
  queue_->Wake();
}

void Publisher::OnDisconnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
  ResetLocked(true);
  changed_.notify_all();
}

void Publisher::OnDelivered(int mid, int reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inflight_.find(mid);
  if (it == inflight_.end()) return;  // a status or a write result
  const InFlight f = std::move(it->second);
  inflight_.erase(it);
  changed_.notify_all();
  if (cautiousLeft_ > 0) --cautiousLeft_;
  auto h = held_.find(f.topic);
  if (reason < 0x80) {
    acked_.push_back(f.seq);
    if (h != held_.end() && h->second.probe == f.seq) {
      h->second.probe = 0;
      h->second.releasing = true;
      h->second.releaseAfter = f.seq;
      LogInfo("the broker takes " + f.topic + " again; its held messages follow in order");
    }
    return;
  }
  RefusedLocked(f, MqttReasonText(reason) + " (0x" + "0123456789abcdef"[(reason >> 4) & 15] +
                       "0123456789abcdef"[reason & 15] + ")");
}

void Publisher::RefusedLocked(const InFlight& f, const std::string& why) {
  auto h = held_.find(f.topic);
  ++refusedCount_;
  queue_->SetInFlight({f.seq}, false);
  const auto now = Steady::now();
  if (h == held_.end()) {
    h = held_.emplace(f.topic, Held()).first;
    h->second.loggedAt = now - kRefusalLogPause;
  } else if (h->second.probe == f.seq) {
    h->second.probe = 0;
    h->second.backoff = std::min<std::chrono::seconds>(2 * h->second.backoff, kMostBackoff);
  }
  Held& held = h->second;
  held.releasing = false;
  held.retryAt = now + held.backoff;
  ++held.refusedSinceLog;
  if (now - held.loggedAt >= kRefusalLogPause) {
    LogWarning("the broker refused " + std::to_string(held.refusedSinceLog) + " message" +
               (held.refusedSinceLog == 1 ? "" : "s") + " on " + f.topic + ": " + why +
               "; the topic's messages are kept and tried " + "again with back-off, now every " +
               std::to_string(held.backoff.count()) + " s");
    held.loggedAt = now;
    held.refusedSinceLog = 0;
  }
}

size_t Publisher::HeldTopics() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

bool Publisher::Flush(std::chrono::milliseconds within) {
  const auto end = Steady::now() + within;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (inflight_.empty() && queue_->Count() == 0) return true;
    // Without a connection nothing more goes out: the rest stays on disk.
    if (!connected_ || Steady::now() >= end) return false;
    changed_.wait_until(lock, std::min(end, Steady::now() + std::chrono::milliseconds(50)));
  }
}

Publisher::Sent Publisher::SendLocked(const QueuedMessage& m, bool held) {
  const int mid = session_ != nullptr ? session_->Publish(m.topic, m.payload, m.retain) : -1;
  if (mid == MqttSession::kRefusedByLibrary) {
    // As a refusal by the broker (packet too large, the likely cause): held
    // and retried, the others go on.
    RefusedLocked(InFlight{m.seq, m.topic, held}, "the MQTT library refused it (too large?)");
    return Sent::kRefused;
  }
  if (mid < 0) return Sent::kNotConnected;
  inflight_[mid] = InFlight{m.seq, m.topic, held};
  queue_->SetInFlight({m.seq}, true);
  ++published_;
  return Sent::kInFlight;
}

void Publisher::Run() {
  auto removedAt = Steady::now();
  for (;;) {
    std::vector<uint64_t> acked;
    size_t room = 0;
    uint64_t after = 0, epoch = 0;
    std::vector<std::pair<std::string, uint64_t>> probes;    // topic, 0
    std::vector<std::pair<std::string, uint64_t>> releases;  // topic, handed out up to
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto wakeAt = Steady::now() + std::chrono::milliseconds(200);
      for (const auto& [topic, h] : held_)
        if (h.probe == 0 && !h.releasing) wakeAt = std::min(wakeAt, h.retryAt);
      changed_.wait_until(lock, wakeAt, [&] {
        return stop_ || acked_.size() >= kRemoveBatch ||
               (connected_ && inflight_.size() < Window());
      });
      if (stop_) return;
      // Delivered messages leave the file in batches (one transaction each),
      // at least every 200 ms: the file's writes are not what limits a line.
      const auto now = Steady::now();
      if (acked_.size() >= kRemoveBatch || now - removedAt >= std::chrono::milliseconds(200) ||
          !connected_) {
        acked.swap(acked_);
        removedAt = now;
      }
      if (connected_ && inflight_.size() < Window()) room = Window() - inflight_.size();
      after = cursor_;
      epoch = epoch_;
      for (const auto& [topic, h] : held_) {
        if (h.releasing)
          releases.emplace_back(topic, h.releaseAfter);
        else if (h.probe == 0 && h.retryAt <= now)
          probes.emplace_back(topic, 0);
      }
    }
    queue_->Remove(acked);
    if (room == 0) continue;

    // Held topics first: their messages are older than the stream's.
    struct Out {
      QueuedMessage m;
      bool probe;
    };
    std::vector<Out> held;
    std::vector<std::string> done;  // held topics with nothing left to release
    for (const auto& [topic, unused] : probes) {
      if (held.size() >= room) break;
      auto oldest = queue_->TakeTopic(topic, 0, std::numeric_limits<uint64_t>::max(), 1);
      if (oldest.empty()) {
        done.push_back(topic);  // the bound dropped what was held
      } else {
        held.push_back(Out{std::move(oldest.front()), true});
      }
    }
    for (const auto& [topic, from] : releases) {
      if (held.size() >= room) break;
      auto rows = queue_->TakeTopic(topic, from, after, room - held.size());
      if (rows.empty()) done.push_back(topic);
      for (auto& m : rows) held.push_back(Out{std::move(m), false});
    }
    const size_t streamRoom = std::min(room - std::min(room, held.size()), kMostPerTake);
    std::vector<QueuedMessage> batch;
    if (streamRoom > 0)
      batch = queue_->Take(after, streamRoom,
                           held.empty() && done.empty() ? std::chrono::milliseconds(200)
                                                        : std::chrono::milliseconds(0));

    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return;
    // A connection ended or began meanwhile: what was taken is looked at again.
    if (epoch != epoch_ || cursor_ != after || !connected_) continue;
    for (const auto& topic : done) {
      auto h = held_.find(topic);
      if (h != held_.end() && h->second.probe == 0) held_.erase(h);
    }
    bool sending = true;
    for (const auto& out : held) {
      auto h = held_.find(out.m.topic);
      if (h == held_.end()) continue;
      const Sent sent = SendLocked(out.m, true);
      if (sent == Sent::kNotConnected) {
        sending = false;
        break;
      }
      if (sent == Sent::kRefused) continue;
      if (out.probe) {
        if (h->second.probe == 0 && !h->second.releasing) h->second.probe = out.m.seq;
      } else {
        h->second.releaseAfter = std::max(h->second.releaseAfter, out.m.seq);
      }
    }
    for (const auto& m : batch) {
      if (!sending) break;
      // A held topic's messages wait in the queue; its release sends them.
      if (held_.count(m.topic) == 0 && SendLocked(m, false) == Sent::kNotConnected) break;
      cursor_ = m.seq;
    }
  }
}

}  // namespace kivgw
