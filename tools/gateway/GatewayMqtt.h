// The gateway's session with the broker (libmosquitto): TLS with a CA file and
// an optional client certificate, user name and password, a retained will on
// the gateway's status topic, reconnection with exponential back-off (done by
// the library's network thread), publishing at QoS 1 with delivery reported by
// message id, and the messages of the gateway's subscription. MQTT 5 or 3.1.1.
//
// The handlers run on the library's network thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GatewayConfig.h"

struct mosquitto;

namespace kivgw {

struct IncomingMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::string responseTopic;    // MQTT 5: where the requester wants the answer
  std::string correlationData;  // MQTT 5: echoed with the answer
};

struct SessionHandlers {
  std::function<void()> connected;
  std::function<void(const std::string& reason)> disconnected;
  std::function<void(int mid)> delivered;
  std::function<void(const IncomingMessage&)> message;
};

struct SessionOptions {
  BrokerConfig broker;
  std::string user;  // from the credentials file; empty for none
  std::string password;
  std::string willTopic;
  std::string willPayload;
  bool willRetain = true;                      // also the last payload of Stop
  std::string subscription;                    // a topic filter; empty for none
  std::vector<std::string> moreSubscriptions;  // further filters, at QoS 1 too
};

class MqttSession {
 public:
  MqttSession(SessionOptions options, SessionHandlers handlers);
  ~MqttSession();  // stops the network thread
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Sets up TLS, credentials and the will and starts connecting (a refused
  // first attempt is retried). False with a reason for a set-up that cannot
  // work (a TLS file the library refuses).
  bool Start(std::string* error);
  // Publishes `lastPayload` on the will's topic (when connected), disconnects
  // so that the broker does not send the will, and stops the network thread.
  void Stop(const std::string& lastPayload);

  // QoS 1. The message id, or -1 when the library refused the message (not
  // connected, out of memory). With correlation data (MQTT 5) it is sent along.
  int Publish(const std::string& topic, const std::string& payload, bool retain,
              const std::string& correlationData = "");
  // QoS 0, not retained: the delivered handler is told its message id once
  // the library wrote it to the connection. The id, or -1 as Publish.
  int PublishAtMostOnce(const std::string& topic, const std::string& payload);
  // A new will for the next connection (from the disconnected handler, before
  // the library reconnects); the topic, QoS and retain flag stay.
  void SetWill(const std::string& payload);

  bool Connected() const { return connected_; }
  const SessionOptions& Options() const { return options_; }

 private:
  friend struct MqttCallbacks;
  std::string Where() const;

  SessionOptions options_;
  SessionHandlers handlers_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> started_{false};
  std::mutex lastMutex_;  // Stop's last payload and its acknowledgement
  std::condition_variable lastDone_;
  int lastMid_ = -1;
  bool lastAcked_ = false;
  std::mutex reasonMutex_;
  std::string lastFailure_;  // told once until the next success
};

// Calls the library's global set-up once per process.
void MqttLibraryInit();

}  // namespace kivgw
