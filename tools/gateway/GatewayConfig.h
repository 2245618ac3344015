// The gateway's configuration: one TOML file, the tag file of the tools
// (kivtools::TagFile: [[tag]] items, [[line]] name and port) with the
// gateway's tables beside it:
//   [gateway]   prefix, and the default group's interval_ms, publish, heartbeat_s;
//               payload ("json" or "sparkplug") with group_id, edge_node_id,
//               primary_host_id
//   [broker]    host, port, protocol, TLS files, the credentials file, back-off
//   [queue]     path, max_bytes, max_age_s, flush_timeout_ms
//   [[line]]    also baud, parity, data_bits, stop_bits, master, timeout_ms,
//               stations = [{address, name, device_id}]
//   [[group]]   name, interval_ms, publish, heartbeat_s, tags = [names]
// Every error is "FILE:LINE:COLUMN: FIELD: what is wrong".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ValueCodec.h"

namespace kivgw {

struct BrokerConfig {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string clientId;  // empty: "kiv-gateway-" and the prefix
  int protocol = 5;      // 5, or 4 for MQTT 3.1.1
  int keepaliveS = 30;
  std::string caFile;    // set: TLS, the broker's certificate checked against it
  std::string certFile;  // optional client certificate and key (both or neither)
  std::string keyFile;
  std::string credentialsFile;  // optional: "username" line, "password" line
  int reconnectMinS = 1;
  int reconnectMaxS = 30;

  bool operator==(const BrokerConfig& o) const;
  bool operator!=(const BrokerConfig& o) const { return !(*this == o); }
};

struct QueueConfig {
  std::string path;                 // the SQLite file
  uint64_t maxBytes = 64ull << 20;  // bound of the queued payloads and topics
  uint64_t maxAgeS = 0;             // 0: no bound by age
  int flushTimeoutMs = 5000;        // what SIGTERM waits for the broker to take
};

struct StationConfig {
  int address = 0;
  std::string name;      // the topic level; the address in decimal when not given
  std::string deviceId;  // Sparkplug: the device; LINE-NAME when not given
};

struct LineConfig {
  std::string name;
  std::string port;  // a device path
  int baud = 9600;
  std::string parity = "even";  // none, odd, even
  int dataBits = 8;
  int stopBits = 1;
  int master = 0;
  int timeoutMs = -1;  // bound of a silent station's wait; -1 the library's
  std::vector<StationConfig> stations;
};

enum class PublishMode { kChange, kEvery, kChangeHeartbeat };

struct GroupConfig {
  std::string name;
  int intervalMs = 1000;
  PublishMode mode = PublishMode::kChange;
  int heartbeatS = 60;  // kChangeHeartbeat: an unchanged value again after this
};

struct ItemConfig {
  std::string name;
  std::string line;           // the line's name
  int station = 0;            // address
  std::vector<uint8_t> item;  // itemSpec, addressLength, address bytes
  kivtools::ValueType type;   // kAuto: decoded by the transport size, not writable
  std::string unit;
  double scale = 1;
  bool writable = false;
  size_t group = 0;  // index into groups
};

// Lines one gateway drives (each has a manager and a thread of its own, and
// a descriptor or two: a service's file limit of 1024 holds them).
constexpr size_t kMostLines = 256;

// What the gateway publishes: its own JSON topics, or Sparkplug B.
enum class PayloadMode { kJson, kSparkplug };

struct SparkplugConfig {
  std::string groupId;
  std::string edgeNodeId;
  std::string primaryHostId;  // empty: no primary host to follow

  bool operator==(const SparkplugConfig& o) const {
    return groupId == o.groupId && edgeNodeId == o.edgeNodeId && primaryHostId == o.primaryHostId;
  }
  bool operator!=(const SparkplugConfig& o) const { return !(*this == o); }
};

struct GatewayConfig {
  std::string prefix = "kiv";
  PayloadMode payload = PayloadMode::kJson;
  SparkplugConfig sparkplug;
  BrokerConfig broker;
  QueueConfig queue;
  std::vector<LineConfig> lines;
  std::vector<GroupConfig> groups;  // groups[0] is the default group
  std::vector<ItemConfig> items;

  const LineConfig* Line(const std::string& name) const;
  // The topic level of a station of a line.
  std::string StationName(const LineConfig& line, int address) const;
  // The Sparkplug device of a station of a line.
  std::string DeviceId(const LineConfig& line, int address) const;
  bool Sparkplug() const { return payload == PayloadMode::kSparkplug; }
};

// Reads and checks the file. False with one line per error in *errors, each
// "FILE:LINE: FIELD: what is wrong".
bool LoadConfig(const std::string& path, GatewayConfig* config, std::vector<std::string>* errors);

// True when `level` can stand as one level of a topic: not empty, no '/',
// '+', '#' or control character.
bool TopicLevelOk(const std::string& level);
// True when `topic` can stand as a topic to publish on: levels that pass
// TopicLevelOk, not starting with '$'.
bool TopicNameOk(const std::string& topic);

}  // namespace kivgw
