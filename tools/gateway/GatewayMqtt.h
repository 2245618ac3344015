// The gateway's session with the broker (libmosquitto): TLS with a CA file and
// an optional client certificate, user name and password, a retained will on
// the gateway's status topic, publishing at QoS 1 with the broker's answer
// reported by message id, and the messages of the gateway's subscription.
// MQTT 5 or 3.1.1.
//
// One connection is one client object of the library, made for it and
// destroyed when it ends: nothing the library held for a broken connection is
// ever sent again by it. Whoever handed messages to it (the publisher) learns
// of the end through `disconnected` and owns them again. The session's own
// thread connects, reconnects with exponential back-off, and runs the
// library's loop; the handlers run on that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
  // Connected; `receiveMaximum` is how many unacknowledged QoS 1 messages the
  // broker takes (MQTT 5 CONNACK; 65535 when it names none).
  std::function<void(unsigned receiveMaximum)> connected;
  // A connection that was up ended; every message id of it is void.
  std::function<void(const std::string& reason)> disconnected;
  // The broker answered message `mid`: `reason` 0 taken, >= 0x80 refused (MQTT 5).
  std::function<void(int mid, int reason)> delivered;
  std::function<void(const IncomingMessage&)> message;
  // Told with each logged reconnect attempt ("1234 messages queued").
  std::function<std::string()> backlog;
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
  static constexpr int kRefusedByLibrary = -2;

  MqttSession(SessionOptions options, SessionHandlers handlers);
  ~MqttSession();  // stops
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Checks the TLS set-up and starts connecting on the session's thread (a
  // refused attempt is retried). False with a reason for a set-up that cannot
  // work (a TLS file the library refuses).
  bool Start(std::string* error);
  // Publishes `lastPayload` on the will's topic (when connected), disconnects
  // so that the broker does not send the will, and ends the thread.
  void Stop(const std::string& lastPayload);

  // QoS 1. The message id; -1 when not connected (or the connection is given
  // up because the library failed to send); kRefusedByLibrary when the
  // library refuses this message itself (too large for the broker, say). With correlation data
  // (MQTT 5) it is sent along. Any thread.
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
  mosquitto* NewClient(std::string* error);
  void Run();
  // One connection from its attempt to its end; the reason it ended.
  std::string Connection(mosquitto* client, bool* wasUp);

  SessionOptions options_;
  SessionHandlers handlers_;
  std::thread thread_;
  std::mutex mutex_;  // client_, stop_, lastPayload_, failure_
  std::condition_variable wake_;
  mosquitto* client_ = nullptr;  // the connection's client while it may publish
  bool stop_ = false;
  std::string lastPayload_;
  std::string failure_;  // why the current attempt failed, as the library told it
  std::string logged_;   // the library's last error logged; once until a connection
  std::atomic<bool> connected_{false};
  std::atomic<bool> refused_{false};  // the broker refused the CONNECT
};

// The words of an MQTT 5 reason code ("Not authorized").
std::string MqttReasonText(int reason);

// Calls the library's global set-up once per process.
void MqttLibraryInit();

}  // namespace kivgw
