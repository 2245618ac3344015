#include "GatewayMqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "GatewayLog.h"

namespace kivgw {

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

void MqttLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttSession::MqttSession(SessionOptions options, SessionHandlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {
  MqttLibraryInit();
}

MqttSession::~MqttSession() {
  if (mosq_ != nullptr) {
    if (started_) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
    }
    mosquitto_destroy(mosq_);
  }
  std::fill(options_.password.begin(), options_.password.end(), '\0');
}

std::string MqttSession::Where() const {
  return "broker " + options_.broker.host + ":" + std::to_string(options_.broker.port);
}

bool MqttSession::Start(std::string* error) {
  const BrokerConfig& b = options_.broker;
  mosq_ = mosquitto_new(b.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot create the MQTT client";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       b.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(mosq_, &MqttCallbacks::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttCallbacks::OnDisconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttCallbacks::OnPublish);
  mosquitto_message_v5_callback_set(mosq_, &MqttCallbacks::OnMessage);
  mosquitto_log_callback_set(mosq_, &MqttCallbacks::OnLog);
  // The gateway keeps its own window; the library may send as many as the
  // broker takes.
  mosquitto_max_inflight_messages_set(mosq_, 0);

  int rc = MOSQ_ERR_SUCCESS;
  if (!b.caFile.empty()) {
    rc = mosquitto_tls_set(mosq_, b.caFile.c_str(), nullptr,
                           b.certFile.empty() ? nullptr : b.certFile.c_str(),
                           b.keyFile.empty() ? nullptr : b.keyFile.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, "tlsv1.2", nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "TLS set-up with ca_file " + b.caFile +
               (b.certFile.empty() ? "" : ", cert_file " + b.certFile + ", key_file " + b.keyFile) +
               ": " + mosquitto_strerror(rc);
      return false;
    }
  }
  if (!options_.user.empty()) {
    rc = mosquitto_username_pw_set(mosq_, options_.user.c_str(),
                                   options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("credentials: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (!options_.willTopic.empty()) {
    rc = mosquitto_will_set_v5(mosq_, options_.willTopic.c_str(),
                               static_cast<int>(options_.willPayload.size()),
                               options_.willPayload.data(), 1, options_.willRetain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("will: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  mosquitto_reconnect_delay_set(mosq_, static_cast<unsigned>(b.reconnectMinS),
                                static_cast<unsigned>(b.reconnectMaxS), true);
  rc = mosquitto_connect_async(mosq_, b.host.c_str(), b.port, b.keepaliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    LogWarning(Where() + ": " + why + "; trying again with back-off");
    std::lock_guard<std::mutex> lock(reasonMutex_);
    lastFailure_ = why;
  }
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("MQTT network thread: ") + mosquitto_strerror(rc);
    return false;
  }
  started_ = true;
  return true;
}

void MqttSession::Stop(const std::string& lastPayload) {
  if (mosq_ == nullptr || !started_) return;
  if (connected_ && !options_.willTopic.empty()) {
    // Its acknowledgement is awaited (bounded). Closing the connection with
    // the acknowledgement still unread resets it, and a broker that sees the
    // reset before it read the DISCONNECT sends the will after this payload.
    std::unique_lock<std::mutex> lock(lastMutex_);
    lastAcked_ = false;
    if (mosquitto_publish_v5(mosq_, &lastMid_, options_.willTopic.c_str(),
                             static_cast<int>(lastPayload.size()), lastPayload.data(), 1,
                             options_.willRetain, nullptr) == MOSQ_ERR_SUCCESS)
      lastDone_.wait_for(lock, std::chrono::seconds(2), [&] { return lastAcked_; });
    lastMid_ = -1;
  }
  // A clean disconnect sends what was queued before it and no will.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  started_ = false;
  connected_ = false;
}

int MqttSession::Publish(const std::string& topic, const std::string& payload, bool retain,
                         const std::string& correlationData) {
  if (mosq_ == nullptr) return -1;
  mosquitto_property* props = nullptr;
  if (!correlationData.empty() && options_.broker.protocol == 5) {
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
                                  static_cast<uint16_t>(correlationData.size()));
  }
  int mid = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 1, retain, props);
  mosquitto_property_free_all(&props);
  return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

int MqttSession::PublishAtMostOnce(const std::string& topic, const std::string& payload) {
  if (mosq_ == nullptr) return -1;
  int mid = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 0, false, nullptr);
  return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

void MqttSession::SetWill(const std::string& payload) {
  if (mosq_ == nullptr || options_.willTopic.empty()) return;
  mosquitto_will_set_v5(mosq_, options_.willTopic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, options_.willRetain, nullptr);
}

void MqttCallbacks::OnConnect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
  auto* s = static_cast<MqttSession*>(self);
  if (rc != 0) {
    const std::string why = s->options_.broker.protocol == 5 ? mosquitto_reason_string(rc)
                                                             : mosquitto_connack_string(rc);
    std::lock_guard<std::mutex> lock(s->reasonMutex_);
    if (why != s->lastFailure_) LogError(s->Where() + " refused the connection: " + why);
    s->lastFailure_ = why;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s->reasonMutex_);
    s->lastFailure_.clear();
  }
  LogInfo("connected to " + s->Where() + (s->options_.broker.caFile.empty() ? "" : " (TLS)"));
  if (!s->options_.subscription.empty()) {
    // MQTT 5: "retain as published", so that a retained request published
    // while the gateway is subscribed still carries its flag (a broker
    // clears it towards a subscriber otherwise). MQTT 3.1.1 has no such option.
    const int options = s->options_.broker.protocol == 5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    mosquitto_subscribe_v5(mosq, nullptr, s->options_.subscription.c_str(), 1, options, nullptr);
  }
  for (const auto& filter : s->options_.moreSubscriptions)
    mosquitto_subscribe_v5(mosq, nullptr, filter.c_str(), 1, 0, nullptr);
  s->connected_ = true;
  if (s->handlers_.connected) s->handlers_.connected();
}

void MqttCallbacks::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* s = static_cast<MqttSession*>(self);
  const bool was = s->connected_.exchange(false);
  if (!was) return;
  if (rc == 0) return;  // our own disconnect
  const std::string why = std::string("connection lost: ") + mosquitto_strerror(rc);
  LogWarning(s->Where() + ": " + why + "; reconnecting with back-off");
  if (s->handlers_.disconnected) s->handlers_.disconnected(why);
}

void MqttCallbacks::OnPublish(mosquitto*, void* self, int mid, int reason,
                              const mosquitto_property*) {
  auto* s = static_cast<MqttSession*>(self);
  {
    std::lock_guard<std::mutex> lock(s->lastMutex_);
    if (mid == s->lastMid_) {
      s->lastAcked_ = true;
      s->lastDone_.notify_all();
    }
  }
  if (reason >= 0x80) {
    LogWarning(s->Where() + " did not take message " + std::to_string(mid) + ": " +
               mosquitto_reason_string(reason));
  }
  if (s->handlers_.delivered) s->handlers_.delivered(mid);
}

void MqttCallbacks::OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                              const mosquitto_property* props) {
  auto* s = static_cast<MqttSession*>(self);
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
  std::free(response);
  void* data = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) !=
          nullptr &&
      data != nullptr) {
    in.correlationData.assign(static_cast<const char*>(data), length);
  }
  std::free(data);
  if (s->handlers_.message) s->handlers_.message(in);
}

void MqttCallbacks::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* s = static_cast<MqttSession*>(self);
  std::string why = text;
  if (why.find("certificate verify failed") != std::string::npos) {
    why = "TLS: the broker's certificate is not trusted by ca_file " + s->options_.broker.caFile +
          " (" + why + ")";
  }
  std::lock_guard<std::mutex> lock(s->reasonMutex_);
  // The library tells the same failure at every attempt; once is enough.
  if (why == s->lastFailure_) return;
  s->lastFailure_ = why;
  LogError(s->Where() + ": " + why);
}

}  // namespace kivgw
