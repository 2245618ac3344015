// Takes messages from the disk queue in order and hands them to the broker
// session while it is connected, at most a window of them unacknowledged;
// removes each from the queue once the broker acknowledged it. Messages the
// session holds while the connection is down are sent again by the session
// when it is back, in order; those lost with the process are still on disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "GatewayMqtt.h"
#include "GatewayQueue.h"

namespace kivgw {

class Publisher {
 public:
  Publisher(DiskQueue* queue, size_t window = 1000);
  ~Publisher();  // stops
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // A new session (at start and when a reload changed the broker): what the
  // old one held unacknowledged is sent again from the queue.
  void Attach(MqttSession* session);
  void Start();
  void Stop();

  // From the session's handlers.
  void OnConnected();
  void OnDelivered(int mid);

  // Waits until the queue is empty and nothing is unacknowledged, or the
  // time is over; true when everything was delivered.
  bool Flush(std::chrono::milliseconds within);

  uint64_t Published() const { return published_; }

 private:
  void Run();

  DiskQueue* queue_;
  size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  MqttSession* session_ = nullptr;
  std::map<int, uint64_t> inflight_;  // message id -> sequence number
  std::vector<uint64_t> acked_;
  uint64_t cursor_ = 0;  // last sequence number handed to the session
  bool stop_ = false;
  std::thread thread_;
  std::atomic<uint64_t> published_{0};
};

}  // namespace kivgw
