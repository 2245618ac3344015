// The pieces of the gateway's end-to-end tests: a mosquitto broker started on
// a free loopback port with a configuration written here and stopped by its
// process id; an MQTT client that records what it receives; the gateway run
// as a child process; a folder of its own per test.
#pragma once

#include <gtest/gtest.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolProcess.h"

namespace kivtest {

inline std::string TestFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = ::testing::TempDir() + "kivgw-" + std::to_string(getpid()) + "-" +
                    (info != nullptr ? info->name() : "x");
  RunTool({"/bin/rm", "-rf", dir});
  RunTool({"/bin/mkdir", "-p", dir});
  return dir;
}

// A child that dies with the test: should the test process end without its
// destructors (an abort), the broker and the gateway do not live on, holding
// ports and pseudo-terminals. setpriv (util-linux) sets the parent-death
// signal and execs the program in the same process.
inline std::vector<std::string> DiesWithTest(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
  return args;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A port on loopback that nothing listens on now.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// mosquitto on 127.0.0.1. `extra` goes into its configuration (more
// listeners, TLS); the session state persists across a restart, so that a
// subscriber's persistent session keeps what came while it was away.
class Broker {
 public:
  explicit Broker(const std::string& dir, std::string extra = "")
      : dir_(dir), port_(FreePort()), extra_(std::move(extra)) {
    // Started as root, mosquitto runs as its own user: it saves its sessions here.
    chmod(dir_.c_str(), 0777);
    WriteText(dir_ + "/mosquitto.conf",
              "listener " + std::to_string(port_) +
                  " 127.0.0.1\n"
                  "allow_anonymous true\n"
                  "persistence true\n"
                  "persistence_location " +
                  dir_ +
                  "/\n"
                  "autosave_interval 0\n"
                  "max_queued_messages 0\n"
                  "max_inflight_messages 0\n"
                  "log_dest stderr\n"
                  "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n" +
                  extra_);
    Start();
  }
  ~Broker() { Stop(); }

  int Port() const { return port_; }
  bool Running() const { return process_ != nullptr; }
  const std::string& Log() const { return log_; }

  // Starts it and waits until it listens (its log says so).
  bool Start() {
    process_ = std::make_unique<ToolProcess>(
        DiesWithTest({"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}));
    const bool up = process_->ReadUntil(
        [](const ToolResult& r) {
          return r.err.find(" running") != std::string::npos ||
                 r.err.find("Error") != std::string::npos;
        },
        10000);
    const bool running = up && process_->Result().err.find("Error") == std::string::npos;
    if (!running) {
      ADD_FAILURE() << "mosquitto did not start:\n" << process_->Result().err;
      log_ += process_->Result().err;
      process_.reset();
    }
    return running;
  }

  // SIGHUP: it reads its configuration and ACL file again.
  void Reload() {
    if (process_) kill(process_->Pid(), SIGHUP);
  }

  // SIGTERM by its process id; it saves its sessions and ends.
  void Stop() {
    if (!process_) return;
    kill(process_->Pid(), SIGTERM);
    log_ += process_->Wait(10000).err;
    process_.reset();
  }

 private:
  std::string dir_;
  int port_;
  std::string extra_;
  std::string log_;
  std::unique_ptr<ToolProcess> process_;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
  int qos = 0;
  std::string correlation;
  nlohmann::json Json() const { return nlohmann::json::parse(payload, nullptr, false); }
};

// An MQTT 5 client on the broker that records every message of its
// subscriptions. A persistent session (clean = false) keeps QoS 1 messages
// for it while it is away.
class Client {
 public:
  Client(int port, const std::string& id, bool clean = true) : port_(port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.c_str(), clean, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(mosq_, &Client::OnMessage);
    mosquitto_connect_v5_callback_set(mosq_, &Client::OnConnect);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  }
  ~Client() {
    // The network thread ends after the disconnect; cancelling it instead
    // would leave the library's mutexes locked.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }

  // Connects, subscribes at QoS 1 and waits for the subscription to hold.
  bool Connect(const std::vector<std::string>& filters) {
    filters_ = filters;
    if (mosquitto_connect(mosq_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_loop_start(mosq_);
    return WaitFor([&] { return subscribed_; }, 5000);
  }

  // Publishes at QoS 1, with a response topic and correlation data when given.
  void Publish(const std::string& topic, const std::string& payload,
               const std::string& responseTopic = "", const std::string& correlation = "",
               bool retain = false) {
    mosquitto_property* props = nullptr;
    if (!responseTopic.empty())
      mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                    static_cast<uint16_t>(correlation.size()));
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, retain, props);
    mosquitto_property_free_all(&props);
  }

  // Waits until pred() holds (called under the client's lock), bounded.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  // Waits for a message on `topic` whose JSON satisfies `pred`.
  bool WaitForMessage(const std::string& topic,
                      const std::function<bool(const nlohmann::json&)>& pred, int timeoutMs) {
    return WaitFor(
        [&] {
          for (const auto& m : messages_)
            if (m.topic == topic && pred(m.Json())) return true;
          return false;
        },
        timeoutMs);
  }
  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<Received> On(const std::string& topic) {
    std::vector<Received> out;
    for (auto& m : Messages())
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // Under the lock, for WaitFor predicates.
  const std::vector<Received>& Locked() const { return messages_; }
  size_t CountLocked(const std::string& topic) const {
    size_t n = 0;
    for (const auto& m : messages_) n += m.topic == topic;
    return n;
  }

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
    auto* c = static_cast<Client*>(self);
    if (rc != 0) return;
    for (const auto& f : c->filters_)
      mosquitto_subscribe_v5(mosq, nullptr, f.c_str(), 1, 0, nullptr);
    // A round trip after the subscriptions: when it comes back they hold.
    mosquitto_subscribe_v5(mosq, nullptr, "kivtest/fence", 1, 0, nullptr);
    mosquitto_publish_v5(mosq, nullptr, "kivtest/fence", 1, "x", 1, false, nullptr);
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                        const mosquitto_property* props) {
    auto* c = static_cast<Client*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    if (std::string(m->topic) == "kivtest/fence") {
      c->subscribed_ = true;
    } else {
      Received r;
      r.topic = m->topic;
      r.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
      r.retained = m->retain;
      r.qos = m->qos;
      void* data = nullptr;
      uint16_t length = 0;
      if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                         false) != nullptr) {
        r.correlation.assign(static_cast<const char*>(data), length);
        free(data);
      }
      c->messages_.push_back(std::move(r));
    }
    c->changed_.notify_all();
  }

  int port_;
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> filters_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> messages_;
  bool subscribed_ = false;
};

// The gateway as a child process; its standard error is collected.
class GatewayProcess {
 public:
  explicit GatewayProcess(const std::string& config)
      : process_(std::make_unique<ToolProcess>(DiesWithTest({KIV_GATEWAY_PATH, config}))) {}
  // Run through `shell`, a /bin/sh command that ends with `exec "$@"`.
  GatewayProcess(const std::string& config, const std::string& shell)
      : process_(std::make_unique<ToolProcess>(
            DiesWithTest({"/bin/sh", "-c", shell, "sh", KIV_GATEWAY_PATH, config}))) {}
  ~GatewayProcess() {
    if (process_) Kill();
  }
  pid_t Pid() const { return process_->Pid(); }
  // Waits until its standard error holds `text`.
  bool WaitForLog(const std::string& text, int timeoutMs) {
    return process_->ReadUntil(
        [&](const ToolResult& r) { return r.err.find(text) != std::string::npos; }, timeoutMs);
  }
  std::string Log() {
    process_->ReadUntil([](const ToolResult&) { return false; }, 50);
    return process_->Result().err;
  }
  void Signal(int sig) { kill(process_->Pid(), sig); }
  // SIGTERM and the exit status.
  ToolResult Stop(int timeoutMs = 15000) {
    Signal(SIGTERM);
    return process_->Wait(timeoutMs);
  }
  void Kill() {
    Signal(SIGKILL);
    process_->Wait(5000);
  }

 private:
  std::unique_ptr<ToolProcess> process_;
};

}  // namespace kivtest
