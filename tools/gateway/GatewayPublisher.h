// Takes messages from the disk queue in order and hands them to the broker
// session while it is connected, a bounded window of them unacknowledged.
//
// Who owns a message, stage by stage:
//  1. A producer (a line sampler) gives it to DiskQueue::Append, which numbers
//     it and writes it to the file (or keeps it in memory while the file
//     cannot be written). From then on the queue owns it until Remove.
//  2. This publisher takes it (DiskQueue::Take, in sequence order after its
//     cursor) and hands it to the session: it is in flight, known here by its
//     message id and marked in the queue, whose bound never drops it. Only
//     this publisher ever sends a message, and only once per connection: a
//     connection's client is destroyed with it, so nothing is re-sent by the
//     library.
//  3. The broker answers it:
//     - taken (PUBACK below 0x80; any PUBACK on MQTT 3.1.1): delivered and
//       removed from the queue;
//     - refused (0x80 and up, e.g. 0x87 not authorized): the queue owns it
//       again. Its topic is held: no later message of the topic goes out
//       while the oldest one held is retried with back-off (1 s, doubling to
//       60 s); once the broker takes that one, the held messages of the topic
//       go out in order and the topic joins the stream again. Other topics go
//       on meanwhile.
//  4. The connection ends before the answer: every message in flight is the
//     queue's again; the cursor goes back to just before the lowest of them,
//     so that on the next connection they go out again, in order, before
//     anything newer, one at a time until each has been answered. A copy a
//     consumer sees is one of these: same sequence number and payload, in the
//     re-sent run right after the break. A message alone in flight when a
//     connection breaks again (a broker may close the connection on a message
//     it refuses) is held as refused.
// Past its bound the queue drops the oldest messages it owns (not those in
// flight) and counts them. Any producer of messages that must arrive goes
// through DiskQueue::Append the same way; what is published on the session
// directly (statuses, write results) is nobody's once the library took it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayMqtt.h"
#include "GatewayQueue.h"

namespace kivgw {

class Publisher {
 public:
  // `window`: the most messages in flight at once; smaller when the broker
  // takes fewer (its receive maximum).
  explicit Publisher(DiskQueue* queue, size_t window = kDefaultWindow);
  ~Publisher();  // stops
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // 100 messages in flight keep a broker on the same network busy at well
  // over 10,000 messages/s while adding little latency of their own.
  static constexpr size_t kDefaultWindow = 100;

  // A new session (at start and when a reload changed the broker): what the
  // old one had in flight goes out again from the queue.
  void Attach(MqttSession* session);
  void Start();
  void Stop();

  // From the session's handlers.
  void OnConnected(unsigned receiveMaximum);
  void OnDisconnected();
  void OnDelivered(int mid, int reason);

  // Waits until the queue is empty and nothing is in flight, or the time is
  // over; true when everything was delivered.
  bool Flush(std::chrono::milliseconds within);

  uint64_t Published() const { return published_; }
  // Answers of the broker that refused a message (each retry counts).
  uint64_t Refused() const { return refusedCount_; }
  // Topics whose messages are held because the broker refused them.
  size_t HeldTopics();

 private:
  struct InFlight {
    uint64_t seq = 0;
    std::string topic;
    bool held = false;  // a retry or a release of a held topic, not the stream
  };
  struct Held {
    std::chrono::seconds backoff{1};
    std::chrono::steady_clock::time_point retryAt;
    uint64_t probe = 0;         // the retry in flight
    bool releasing = false;     // the broker took the retry: the rest goes out
    uint64_t releaseAfter = 0;  // handed out up to here while releasing
    std::chrono::steady_clock::time_point loggedAt;
    uint64_t refusedSinceLog = 0;
  };

  void Run();
  // A connection ended (`broken`: lost, not replaced by a reload).
  void ResetLocked(bool broken);
  // One at a time right after a break, else the window.
  size_t Window() const { return cautiousLeft_ > 0 ? 1 : window_; }
  enum class Sent { kInFlight, kRefused, kNotConnected };
  Sent SendLocked(const QueuedMessage& m, bool held);
  void RefusedLocked(const InFlight& f, const std::string& why);

  DiskQueue* queue_;
  size_t maxWindow_;
  size_t window_;
  size_t cautiousLeft_ = 0;  // answers still awaited one at a time after a break
  std::mutex mutex_;
  std::condition_variable changed_;
  MqttSession* session_ = nullptr;
  bool connected_ = false;
  uint64_t epoch_ = 0;                // counts connections and sessions
  std::map<int, InFlight> inflight_;  // message id -> message
  std::vector<uint64_t> acked_;
  std::map<std::string, Held> held_;  // by topic
  uint64_t cursor_ = 0;               // the stream: last sequence number handed out
  bool stop_ = false;
  std::thread thread_;
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> refusedCount_{0};
};

}  // namespace kivgw
