/*
 * Keeps one broker connection going on a thread of its own, through which other threads publish.
 * That thread makes a new library client for each attempt, turns its network loop in short steps
 * and waits longer after each failure. Acknowledgements, incoming messages and changes of state
 * come out of the library's callbacks and go on to the session's handlers. mutex_ guards the
 * client pointer, the stop flag and the texts both sides use, so that a client is never destroyed
 * under a publisher. Start comes first; Stop joins the thread.
 */
#include "GatewayMqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "GatewayLog.h"

namespace kivgw {

namespace {
// Set while this thread calls the library under the session's lock: a log
// callback from inside that call must not take the lock again.
thread_local bool t_underLock = false;
// Not to be nested: the end of an inner one would clear the flag while the outer one still holds
// the lock.
struct UnderLock {
  UnderLock() { t_underLock = true; }
  ~UnderLock() { t_underLock = false; }
};
}  // namespace

// The library's callbacks, with its own signatures, reaching into the session.
struct MqttCallbacks {
  static void OnConnect(mosquitto* mosq, void* self, int rc, int flags,
                        const mosquitto_property* props);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc, const mosquitto_property* props);
  static void OnPublish(mosquitto* mosq, void* self, int mid, int reason,
                        const mosquitto_property* props);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message,
                        const mosquitto_property* props);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);
};

std::string MqttReasonText(int reason) {
  return mosquitto_reason_string(reason);
}

void MqttLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttSession::MqttSession(SessionOptions options, SessionHandlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {
  MqttLibraryInit();
}

MqttSession::~MqttSession() {
  std::string last;
  {
    // Copied in a scope of its own, because Stop takes the same mutex. Without an earlier Stop,
    // the will's text thus becomes the session's last message.
    std::lock_guard<std::mutex> lock(mutex_);
    last = options_.willPayload;
  }
  Stop(last);
  // Only after Stop has joined the thread, which reads the password whenever it makes a client.
  std::fill(options_.password.begin(), options_.password.end(), '\0');
}

std::string MqttSession::Where() const {
  return "broker " + options_.broker.host + ":" + std::to_string(options_.broker.port);
}

mosquitto* MqttSession::NewClient(std::string* error) {
  const BrokerConfig& b = options_.broker;
  // A clean session: the broker keeps nothing of an earlier connection either.
  mosquitto* m = mosquitto_new(b.clientId.c_str(), true, this);
  if (m == nullptr) {
    *error = "cannot create the MQTT client";
    return nullptr;
  }
  // Every failure after mosquitto_new leaves through here, so a half-configured client is not
  // leaked.
  const auto fail = [&](const std::string& why) {
    *error = why;
    mosquitto_destroy(m);
    return nullptr;
  };
  // Other threads publish while the session's thread is in the loop; the library has to be told
  // that it is used from several threads.
  mosquitto_threaded_set(m, true);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                       b.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(m, &MqttCallbacks::OnConnect);
  mosquitto_disconnect_v5_callback_set(m, &MqttCallbacks::OnDisconnect);
  mosquitto_publish_v5_callback_set(m, &MqttCallbacks::OnPublish);
  mosquitto_message_v5_callback_set(m, &MqttCallbacks::OnMessage);
  mosquitto_log_callback_set(m, &MqttCallbacks::OnLog);
  // The publisher keeps its window within what the broker takes; on MQTT
  // 3.1.1, which names no maximum, the library holds none back either.
  mosquitto_max_inflight_messages_set(m, 0);

  int rc = MOSQ_ERR_SUCCESS;
  // Without a CA file the connection is plain. The client certificate is optional: an empty path
  // is passed as null.
  if (!b.caFile.empty()) {
    rc = mosquitto_tls_set(m, b.caFile.c_str(), nullptr,
                           b.certFile.empty() ? nullptr : b.certFile.c_str(),
                           b.keyFile.empty() ? nullptr : b.keyFile.c_str(), nullptr);
    // The 1 demands that the broker's certificate is verified.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, "tlsv1.2", nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return fail(
          "TLS set-up with ca_file " + b.caFile +
          (b.certFile.empty() ? "" : ", cert_file " + b.certFile + ", key_file " + b.keyFile) +
          ": " + mosquitto_strerror(rc));
    }
  }
  if (!options_.user.empty()) {
    rc = mosquitto_username_pw_set(m, options_.user.c_str(),
                                   options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("credentials: ") + mosquitto_strerror(rc));
  }
  if (!options_.willTopic.empty()) {
    std::string will;
    {
      std::lock_guard<std::mutex> lock(mutex_);  // SetWill may change it between connections
      will = options_.willPayload;
    }
    // The will travels with the connection request, so it must be set before connecting.
    rc = mosquitto_will_set_v5(m, options_.willTopic.c_str(), static_cast<int>(will.size()),
                               will.data(), 1, options_.willRetain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("will: ") + mosquitto_strerror(rc));
  }
  return m;
}

bool MqttSession::Start(std::string* error) {
  // The first client is made here, so that a set-up that cannot work is told
  // to the caller; later ones are made the same way.
  mosquitto* first = NewClient(error);
  if (first == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  // Assigning to a thread that is still joinable ends the process, so Stop must come between two
  // calls of Start.
  thread_ = std::thread([this, first] {
    mosquitto* client = first;
    unsigned attempt = 0;
    for (;;) {
      std::string why;
      bool wasUp = false;
      if (client == nullptr) client = NewClient(&why);
      // If a later NewClient fails, why already holds its reason and the round goes on to the wait
      // like any failed attempt.
      if (client != nullptr) {
        why = Connection(client, &wasUp);
        // Connection never returns with client_ still pointing here, so no publisher can reach the
        // client any more.
        mosquitto_destroy(client);
        client = nullptr;
      }
      bool stopping = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stop_;
      }
      // Comes before the check for stopping, so that the handler also hears of a live connection
      // that Stop ended.
      if (wasUp) {
        attempt = 0;
        if (handlers_.disconnected) handlers_.disconnected(why);
      }
      if (stopping) return;
      const BrokerConfig& b = options_.broker;
      // Doubles from the minimum up to the maximum: with 1 and 60 the delays are 1, 2, 4, 8, 16,
      // 32, then 60 instead of 64. The shift stops at 20, which keeps the product within 64 bits
      // however long the outage lasts.
      const int64_t delay = std::min<int64_t>(int64_t(b.reconnectMinS) << std::min(attempt, 20u),
                                              std::max(b.reconnectMaxS, 1));
      ++attempt;
      const std::string backlog = handlers_.backlog ? "; " + handlers_.backlog() : "";
      const std::string next = "; next attempt in " + std::to_string(delay) + " s";
      // The test below is true for powers of two: 4 & 3 is 0 and is logged, 6 & 5 is 4 and is not.
      if (wasUp) {
        LogWarning(Where() + ": connection lost: " + why + backlog + next);
      } else if ((attempt & (attempt - 1)) == 0) {
        // Attempts 1, 2, 4, 8, ...: an outage of hours is a few dozen lines.
        LogWarning(Where() + ": connection attempt " + std::to_string(attempt) + " failed: " + why +
                   backlog + next);
      }
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition also catches a Stop that came after the check above, whose notification
      // nobody was waiting for.
      wake_.wait_for(lock, std::chrono::seconds(delay), [&] { return stop_; });
      if (stop_) return;
    }
  });
  return true;
}

// Runs one connection from the request to its end and returns why it ended. wasUp becomes true
// once the broker has accepted it, which decides whether the caller reports a loss or a failed
// attempt.
std::string MqttSession::Connection(mosquitto* client, bool* wasUp) {
  const BrokerConfig& b = options_.broker;
  refused_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_.clear();
  }
  int rc = mosquitto_connect_async(client, b.host.c_str(), b.port, b.keepaliveS);
  if (rc != MOSQ_ERR_SUCCESS)
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Publishers can see the client from here on, but connected_ still holds them back until
    // OnConnect has run.
    client_ = client;
  }
  for (;;) {
    bool stopping = false;
    {
      // Looked at before every loop step of at most about 100 ms; Stop's notification does not
      // interrupt the loop itself.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stop_;
      if (stopping) {
        UnderLock under;
        // Cleared under the lock that saw the stop, so that no other message can follow the last
        // one.
        client_ = nullptr;
        // A clean disconnect suppresses the will, so the final state is published on the will's
        // topic by hand.
        if (connected_ && !options_.willTopic.empty()) {
          mosquitto_publish_v5(client, nullptr, options_.willTopic.c_str(),
                               static_cast<int>(lastPayload_.size()), lastPayload_.data(), 1,
                               options_.willRetain, nullptr);
        }
        // A clean disconnect sends what was queued before it, and no will.
        mosquitto_disconnect(client);
      }
    }
    if (stopping) {
      // Gives the last message and the disconnect up to 20 steps of 100 ms, about 2 s, to go out.
      // The loop returns an error once the connection is closed, which ends this early.
      for (int i = 0; i < 20 && mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS; ++i) {
      }
      connected_ = false;
      return "stopped";
    }
    // An errno that the loop did not change is left over from some earlier call and would name the
    // wrong cause.
    const int errnoBefore = errno;
    rc = mosquitto_loop(client, 100, 1);
    // Remembered here because OnDisconnect clears connected_ before the failing loop call returns.
    if (connected_) *wasUp = true;
    if (rc != MOSQ_ERR_SUCCESS) {
      std::string why;
      {
        // The caller destroys the client next, so publishers must lose it first. A reason noted by
        // a callback is preferred to the loop's general code.
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = nullptr;
        why = failure_;
      }
      connected_ = false;
      if (why.empty())
        why = rc == MOSQ_ERR_ERRNO && errno != errnoBefore ? std::strerror(errno)
                                                           : mosquitto_strerror(rc);
      return why;
    }
  }
}

// Blocks until the thread has ended. It must not be called from a handler, which runs on that very
// thread and would join itself. A second call finds nothing to join.
void MqttSession::Stop(const std::string& lastPayload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    lastPayload_ = lastPayload;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  connected_ = false;
}

// Sends at QoS 1 and returns the message id that the delivered handler gets later, -1 when it was
// not taken now, or kRefusedByLibrary when trying again is pointless.
int MqttSession::Publish(const std::string& topic, const std::string& payload, bool retain,
                         const std::string& correlationData) {
  mosquitto_property* props = nullptr;
  // Only MQTT 5 has properties; on 3.1.1 the data is left out and props stays null.
  if (!correlationData.empty() && options_.broker.protocol == 5) {
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
                                  static_cast<uint16_t>(correlationData.size()));
  }
  int mid = -1;
  {
    // Under the lock: the connection's client is not destroyed meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    UnderLock under;
    if (client_ != nullptr && connected_) {
      const int rc =
          mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, retain, props);
      if (rc != MOSQ_ERR_SUCCESS) {
        mid = -1;
        switch (rc) {
          case MOSQ_ERR_INVAL:
          case MOSQ_ERR_PAYLOAD_SIZE:
          case MOSQ_ERR_OVERSIZE_PACKET:
          case MOSQ_ERR_MALFORMED_UTF8:
          case MOSQ_ERR_QOS_NOT_SUPPORTED:
          case MOSQ_ERR_RETAIN_NOT_SUPPORTED:
          case MOSQ_ERR_NOT_SUPPORTED:
            mid = kRefusedByLibrary;  // checked before it is queued: this message never goes
            break;
          default:
            // It may sit in the library's queue all the same: the connection
            // is given up, and the message with it, so that it is not sent
            // twice once the publisher hands it out again.
            failure_ = std::string("the MQTT library failed to send: ") + mosquitto_strerror(rc);
            // A disconnect of our own reaches OnDisconnect with 0, which leaves failure_ as set
            // here for Connection to return.
            mosquitto_disconnect(client_);
            break;
        }
      }
    }
  }
  // The list still belongs to this function after the publish, so it is freed whether or not
  // anything was sent.
  mosquitto_property_free_all(&props);
  return mid;
}

// QoS 0 and not retained: the broker acknowledges nothing. A failure gives -1 and, unlike in
// Publish, does not end the connection.
int MqttSession::PublishAtMostOnce(const std::string& topic, const std::string& payload) {
  int mid = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_ != nullptr && connected_ &&
      mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 0, false, nullptr) != MOSQ_ERR_SUCCESS)
    mid = -1;
  return mid;
}

// Takes effect with the next client that NewClient makes; a connection already up keeps the will
// it was opened with.
void MqttSession::SetWill(const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.willPayload = payload;
}

void MqttCallbacks::OnConnect(mosquitto* mosq, void* self, int rc, int,
                              const mosquitto_property* props) {
  auto* s = static_cast<MqttSession*>(self);
  if (rc != 0) {
    // The two protocol versions number their refusals differently, so each needs its own table of
    // texts.
    const std::string why = s->options_.broker.protocol == 5 ? mosquitto_reason_string(rc)
                                                             : mosquitto_connack_string(rc);
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->failure_ = "the broker refused the connection: " + why;
    s->refused_ = true;
    return;
  }
  {
    // An error from an earlier attempt must not pass for the cause of a later loss, and the next
    // outage may log the same text again.
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->failure_.clear();
    s->logged_.clear();
  }
  // What MQTT 5 assumes when the broker names no maximum; the read leaves it alone if the property
  // is absent.
  uint16_t receiveMaximum = 65535;
  if (props != nullptr)
    mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false);
  LogInfo("connected to " + s->Where() + (s->options_.broker.caFile.empty() ? "" : " (TLS)"));
  // Asked for again on every connection, as a clean session leaves no subscriptions at the broker.
  if (!s->options_.subscription.empty()) {
    // MQTT 5: "retain as published", so that a retained request published
    // while the gateway is subscribed still carries its flag (a broker
    // clears it towards a subscriber otherwise). MQTT 3.1.1 has no such option.
    const int options = s->options_.broker.protocol == 5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    mosquitto_subscribe_v5(mosq, nullptr, s->options_.subscription.c_str(), 1, options, nullptr);
  }
  for (const auto& filter : s->options_.moreSubscriptions)
    mosquitto_subscribe_v5(mosq, nullptr, filter.c_str(), 1,
                           s->options_.broker.protocol == 5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0,
                           nullptr);
  // Set before the handler runs, because Publish refuses while it is false. The lock is free by
  // now, so the handler may publish.
  s->connected_ = true;
  if (s->handlers_.connected) s->handlers_.connected(receiveMaximum);
}

void MqttCallbacks::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* s = static_cast<MqttSession*>(self);
  s->connected_ = false;
  if (rc == 0) return;  // a disconnect of our own
  std::lock_guard<std::mutex> lock(s->mutex_);
  // The first reason stays, being nearest to the cause.
  if (s->failure_.empty()) s->failure_ = mosquitto_strerror(rc);
}

void MqttCallbacks::OnPublish(mosquitto*, void* self, int mid, int reason,
                              const mosquitto_property*) {
  auto* s = static_cast<MqttSession*>(self);
  if (s->handlers_.delivered) s->handlers_.delivered(mid, reason);
}

void MqttCallbacks::OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                              const mosquitto_property* props) {
  auto* s = static_cast<MqttSession*>(self);
  // Everything is copied, since the library's message is valid only during this call.
  IncomingMessage in;
  in.topic = m->topic != nullptr ? m->topic : "";
  if (m->payload != nullptr)
    in.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  in.retained = m->retain;
  char* response = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) !=
          nullptr &&
      response != nullptr) {
    in.responseTopic = response;
  }
  // The library hands out the property values as allocated copies that the caller frees; null is
  // fine when there was none.
  std::free(response);
  void* data = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) !=
          nullptr &&
      data != nullptr) {
    // Binary data, taken by its length, so zero bytes inside it survive.
    in.correlationData.assign(static_cast<const char*>(data), length);
  }
  std::free(data);
  if (s->handlers_.message) s->handlers_.message(in);
}

void MqttCallbacks::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr || t_underLock) return;
  auto* s = static_cast<MqttSession*>(self);
  std::string why = text;
  if (why.find("certificate verify failed") != std::string::npos) {
    why = "TLS: the broker's certificate is not trusted by ca_file " + s->options_.broker.caFile +
          " (" + why + ")";
  }
  std::lock_guard<std::mutex> lock(s->mutex_);
  if (s->failure_.empty()) s->failure_ = why;
  // The library tells the same failure at every attempt; once is enough
  // (the attempts themselves are logged at a falling rate).
  if (why == s->logged_) return;
  // Cleared in OnConnect, so the same text is told once per outage.
  s->logged_ = why;
  LogError(s->Where() + ": " + why);
}

}  // namespace kivgw
