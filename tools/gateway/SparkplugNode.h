// The gateway as a Sparkplug B edge node: takes the lines' records from the
// disk queue in order (in place of the JSON mode's publisher) and publishes
// them as the births, data and deaths of the node's devices, one per station.
//
// The node is live while the broker is connected and, with a primary host,
// while that host's STATE says online. On becoming live (and on an NCMD
// Rebirth or a reload) it publishes NBIRTH (seq 0, the bdSeq of the will)
// and a DBIRTH per station that is online, with the values it last
// published; then the records queued until that moment as DDATA marked
// is_historical, in order, and the newer ones as live data. While it is not
// live nothing is taken: the records wait in the queue. Every message after
// NBIRTH has the next seq, 0 to 255. Messages go at QoS 0 and leave the queue
// once written to the connection; those the library had not written when the
// connection went away are taken again after the next births.
//
// DCMD metrics become write requests on the JSON mode's /set path (the
// gateway's checks, counts and replies); the node only finds their tag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GatewayConfig.h"
#include "GatewayMqtt.h"
#include "GatewayQueue.h"
#include "SparkplugMetric.h"

namespace kivgw {

// The node's status metrics.
struct NodeCounts {
  uint64_t queued = 0;
  uint64_t dropped = 0;
  uint64_t refused = 0;
  uint64_t ignored = 0;
  uint64_t linesOnline = 0;
};

struct NodeOutputs {
  // A write request, as the JSON mode would have received it (network thread).
  std::function<void(const IncomingMessage& request)> write;
  // A message that is no command of this node, counted as ignored.
  std::function<void()> ignored;
  std::function<NodeCounts()> counts;
};

class SparkplugNode {
 public:
  // bdSeqPath: where the next bdSeq is kept across starts.
  SparkplugNode(DiskQueue* queue, std::string bdSeqPath, NodeOutputs outputs);
  ~SparkplugNode();  // stops
  SparkplugNode(const SparkplugNode&) = delete;
  SparkplugNode& operator=(const SparkplugNode&) = delete;

  // The devices and metrics of a configuration; births again when live.
  void Configure(const GatewayConfig& config);

  // What the session is set up with: the will (NDEATH, QoS 1, not retained)
  // and the subscriptions (NCMD, DCMD, the primary host's STATE).
  std::string WillTopic() const;
  std::string DeathPayload() const;
  std::vector<std::string> Subscriptions() const;

  // A new session, or null when the old one was stopped (nothing is sent
  // until the next one is attached). A session tells the end of each of its
  // connections (OnDisconnected): the next connection has the next bdSeq.
  void Attach(MqttSession* session);
  void Start();
  void Stop();
  // Waits until the queue is taken and written, or the time is over; true
  // when nothing is left.
  bool Flush(std::chrono::milliseconds within);

  // From the session's handlers (network thread).
  void OnConnected();
  void OnDisconnected();
  void OnDelivered(int mid);
  void OnMessage(const IncomingMessage& message);

  // The counts changed: an NDATA with them when live.
  void CountsChanged();

 private:
  struct Metric {
    size_t device = 0;  // into devices_
    std::string name;
    std::string unit;
    double scale = 1;
    uint64_t alias = 0;
    uint32_t datatype = 0;
    bool known = false;  // a reading came
    spb::Payload::Metric last;
  };
  struct Device {
    std::string id;
    std::vector<size_t> metrics;  // into metrics_
    bool online = false;
  };
  // A device's message being put together from consecutive records.
  struct Open {
    bool birth = false;
    bool historical = false;
    spb::Payload payload;
    std::set<size_t> metrics;
    std::vector<uint64_t> seqs;
  };

  void Run();
  bool Live() const;
  void Births();
  std::string DeathPayloadLocked() const;
  void Process(const std::vector<QueuedMessage>& batch);
  void Close(size_t device, Open& open);
  spb::Payload DeviceBirth(const Device& device) const;
  spb::Payload NodeMetrics(bool birth) const;
  // Sets seq, publishes; the queue records are removed once it is written.
  bool Send(const std::string& topic, spb::Payload payload, std::vector<uint64_t> seqs);
  void SaveBdSeq(uint64_t next);

  DiskQueue* queue_;
  std::string bdSeqPath_;
  NodeOutputs outputs_;

  mutable std::mutex mutex_;  // everything below, and the order of what is sent
  std::condition_variable changed_;
  SparkplugConfig sp_;
  std::string prefix_;
  std::vector<Metric> metrics_;
  std::vector<Device> devices_;
  std::map<std::string, size_t> byTopic_;    // an item's JSON-mode topic -> metrics_
  std::map<std::string, size_t> byStation_;  // a station record's topic -> devices_
  std::map<std::string, size_t> byDevice_;   // device id -> devices_
  std::map<std::pair<size_t, std::string>, size_t> byName_;  // device, metric name -> metrics_
  std::map<uint64_t, size_t> byAlias_;                       // alias -> metrics_
  std::vector<std::string> setTopics_;                       // per metrics_: the JSON-mode /set
  MqttSession* session_ = nullptr;
  bool connected_ = false;
  bool hostOnline_ = false;
  uint64_t hostTimestamp_ = 0;
  bool born_ = false;
  bool rebirth_ = false;
  bool lost_ = false;                 // the connection went away since the last births
  uint64_t resendFrom_ = UINT64_MAX;  // the lowest record a failed send held
  uint64_t bdSeq_ = 0;
  uint8_t seq_ = 0;
  uint64_t historicalUpTo_ = 0;  // queue records up to this one are sent as historical
  uint64_t cursor_ = 0;          // the last queue record taken
  std::map<int, std::vector<uint64_t>> inflight_;  // message id -> its queue records
  std::vector<uint64_t> written_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kivgw
