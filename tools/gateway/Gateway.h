// The gateway: the configuration, the disk queue, the broker session with its
// publisher, and one sampler per line; the status topics; the write requests
// from the broker; the signals that stop and reload it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GatewayConfig.h"
#include "GatewayLine.h"
#include "GatewayMqtt.h"
#include "GatewayPublisher.h"
#include "GatewayQueue.h"
#include "SparkplugNode.h"

namespace kivgw {

// Exit statuses of kiv-gateway.
enum GatewayExit : int {
  kGatewayStopped = 0,   // stopped by SIGTERM or SIGINT; --check: the configuration is good
  kGatewayInternal = 1,  // an unexpected failure
  kGatewayUsage = 2,     // bad command line
  kGatewayConfig = 3,    // the configuration is wrong (each error told with line and field)
  kGatewaySecrets = 4,   // the credentials file is refused, or a TLS file cannot be read or used
  kGatewayQueue = 5,     // the queue file cannot be opened, or it is damaged
};

// A write asked for by a payload mode (PREFIX/.../set, or another mode's
// commands), before any check: the item's topic levels and the value.
struct WriteAsk {
  std::string line, station, name;
  nlohmann::json value;  // discarded: the payload was not JSON
  bool retained = false;
};

enum class WriteVerdict {
  kQueued,   // `done` is called when the write ended or was dropped
  kIgnored,  // a retained request or an unknown item: counted, no answer
  kRefused,  // *refusal says why: the mode answers it
};

class Gateway {
 public:
  explicit Gateway(std::string configPath);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs until SIGTERM or SIGINT; the exit status.
  int Run();

  // Every check of a write request, for every payload mode: retained
  // requests ignored, the item known and writable, the value of the item's
  // type, the line there and not overloaded. Looked up and queued under one
  // lock, so that a reload cannot come between; the request carries the
  // item's identity, which the line checks again when it runs it.
  WriteVerdict SubmitWrite(const WriteAsk& ask, std::function<void(bool, const Failure&)> done,
                           std::string* itemTopic, Failure* refusal);

 private:
  struct LineState {
    bool online = false;
    std::string reason = "starting";
  };

  // The broker's options of a configuration, its TLS and credentials files
  // read and checked; false with the reason and the exit status.
  static bool SessionOptionsOf(const GatewayConfig& config, SessionOptions* options,
                               std::string* error, int* status);
  bool StartSession(SessionOptions options, std::string* error, int* status);
  void StartLines();
  void StopLines();
  void Reload();
  void OnConnected(const std::string& prefix);
  void OnMessage(const std::string& prefix, const IncomingMessage& message);
  void OnLineStatus(const std::string& line, bool online, const std::string& reason);
  void Reply(const std::string& prefix, const std::string& replyTopic,
             const std::string& correlation, const std::string& itemTopic, bool ok,
             const nlohmann::json& value, const Failure& failure);
  void PublishGatewayStatus(const std::string& prefix, bool online, const std::string& reason);
  // Empty, or why the gateway is degraded (the queue's file fails, the
  // broker refuses topics).
  std::string Health();
  // Sparkplug: the node in place of the publisher, and its status metrics.
  void StartNode();
  NodeCounts Counts();

  std::string configPath_;
  GatewayConfig config_;
  std::unique_ptr<DiskQueue> queue_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<SparkplugNode> node_;  // payload = "sparkplug"
  // Read by the session's, the lines' and the main thread; replaced by a
  // reload. Taken as a copy under the lock, so that it outlives every use.
  std::shared_ptr<MqttSession> Session();
  std::mutex sessionMutex_;
  std::shared_ptr<MqttSession> session_;

  std::mutex linesMutex_;  // lines_, lineStates_, the configuration the lines run
  std::vector<std::unique_ptr<LineSampler>> lines_;
  std::map<std::string, LineState> lineStates_;
  std::shared_ptr<const GatewayConfig> running_;

  std::atomic<uint64_t> ignored_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace kivgw
