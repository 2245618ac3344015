/*
 * Turns the configuration file into a GatewayConfig, or into a list of errors that name their
 * place. LoadConfig first has the tag file parsed and checked, then reads the same document in a
 * fixed order: the gateway's defaults, broker, queue, lines, groups and tags, because groups start
 * from the defaults and tags look up both groups and lines. The readers report through one shared
 * Checker and carry on after an error, so that one attempt shows many mistakes. The result is
 * handed over only if the list stayed empty. The name and topic helpers are also used while the
 * gateway runs, for instance to match write requests.
 */
#include "GatewayConfig.h"

#include <kiv/ConfigData.h>
#include <toml.hpp>

#include <cmath>
#include <map>
#include <set>

#include "TagFile.h"

namespace kivgw {

namespace {

using Value = toml::value;

// Collects errors with their place; a field is named by its path in the file.
class Checker {
 public:
  // The list is borrowed and must outlive the checker. Ok() judges the whole list, so it has to be
  // empty at the start.
  Checker(std::string file, std::vector<std::string>* errors)
      : file_(std::move(file)), errors_(errors) {}

  void Fail(const Value& at, const std::string& field, const std::string& what) {
    errors_->push_back(kivtools::ErrorAt(at, file_, field, what).Text());
  }
  // For errors without a value to point at, such as a table that is not there.
  void Fail(const std::string& field, const std::string& what) {
    errors_->push_back(file_ + ": " + field + ": " + what);
  }
  bool Ok() const { return errors_->empty(); }

  // Keys the table may hold; any other is a typing error worth naming.
  void Known(const Value& table, const std::string& path, const std::set<std::string>& keys) {
    // Silent for anything but a table; whether the value has the right kind is checked elsewhere.
    if (!table.is_table()) return;
    for (const auto& [key, value] : table.as_table()) {
      if (keys.count(key) == 0) Fail(value, Join(path, key), "unknown field");
    }
  }

  // The root has an empty path: "" and "broker" give "broker", while "broker" and "port" give
  // "broker.port".
  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  // Null for an absent table as well as for a value of another kind, but only the second is
  // reported here: the caller decides whether absence is an error. The pointer leads into the
  // parsed document.
  const Value* Table(const Value& parent, const std::string& key) {
    if (!parent.is_table() || parent.as_table().count(key) == 0) return nullptr;
    const Value& v = parent.as_table().at(key);
    if (!v.is_table()) {
      Fail(v, key, "is not a table");
      return nullptr;
    }
    return &v;
  }

  // Entries that are not tables are reported and left out, so positions in the result match those
  // in the file only when there are none.
  std::vector<const Value*> Tables(const Value& parent, const std::string& key) {
    std::vector<const Value*> out;
    if (!parent.is_table() || parent.as_table().count(key) == 0) return out;
    const Value& v = parent.as_table().at(key);
    if (!v.is_array()) {
      Fail(v, key, "is not an array of tables ([[" + key + "]])");
      return out;
    }
    for (const auto& entry : v.as_array()) {
      if (entry.is_table()) {
        out.push_back(&entry);
      } else {
        Fail(entry, key, "is not a table");
      }
    }
    return out;
  }

  // A missing required key is reported at the place of the table that should hold it.
  const Value* Find(const Value& table, const std::string& path, const std::string& key,
                    bool required) {
    if (table.is_table() && table.as_table().count(key) != 0) return &table.as_table().at(key);
    if (required) Fail(table, Join(path, key), "is missing");
    return nullptr;
  }

  // Leaves *out alone when the key is absent or of the wrong type; that is how defaults survive.
  // True means that a value was stored, so callers can join a further check with &&.
  bool String(const Value& table, const std::string& path, const std::string& key, std::string* out,
              bool required = false) {
    const Value* v = Find(table, path, key, required);
    if (v == nullptr) return false;
    if (!v->is_string()) {
      Fail(*v, Join(path, key), "is not a string");
      return false;
    }
    *out = v->as_string().str;
    return true;
  }

  // The range is tested on the 64-bit number before the cast, so that a narrower Int never gets a
  // cut-off value: port 70000 is refused. `min` and `max` must themselves fit Int. Like String, it
  // keeps *out on failure.
  template <typename Int>
  bool Integer(const Value& table, const std::string& path, const std::string& key, Int* out,
               int64_t min, int64_t max, bool required = false) {
    const Value* v = Find(table, path, key, required);
    if (v == nullptr) return false;
    if (!v->is_integer()) {
      Fail(*v, Join(path, key), "is not an integer");
      return false;
    }
    const int64_t n = v->as_integer();
    if (n < min || n > max) {
      Fail(*v, Join(path, key),
           std::to_string(n) + " is outside " + std::to_string(min) + ".." + std::to_string(max));
      return false;
    }
    *out = static_cast<Int>(n);
    return true;
  }

  const std::string& File() const { return file_; }

 private:
  std::string file_;
  std::vector<std::string>* errors_;
};

// The spelling must match exactly; for anything else *mode is left as it was.
bool ParseMode(const std::string& text, PublishMode* mode) {
  if (text == "change") {
    *mode = PublishMode::kChange;
  } else if (text == "every") {
    *mode = PublishMode::kEvery;
  } else if (text == "change+heartbeat") {
    *mode = PublishMode::kChangeHeartbeat;
  } else {
    return false;
  }
  return true;
}

// Used for [gateway], which sets the defaults, and for each [[group]]. A field left out keeps what
// *g already held. The interval goes from 10 ms to one day, the heartbeat from one second to one
// week.
void ReadGroup(Checker& c, const Value& t, const std::string& path, GroupConfig* g) {
  c.Integer(t, path, "interval_ms", &g->intervalMs, 10, 86400000);
  std::string mode;
  if (c.String(t, path, "publish", &mode) && !ParseMode(mode, &g->mode)) {
    c.Fail(t.as_table().at("publish"), Checker::Join(path, "publish"),
           "\"" + mode + "\" is not change, every or change+heartbeat");
  }
  c.Integer(t, path, "heartbeat_s", &g->heartbeatS, 1, 86400 * 7);
}

void ReadBroker(Checker& c, const Value& b, BrokerConfig* br) {
  // username and password count as known here only so that they get the message below, which says
  // where credentials belong, and not "unknown field".
  c.Known(
      b, "broker",
      {"host", "port", "client_id", "protocol", "keepalive_s", "ca_file", "cert_file", "key_file",
       "credentials", "reconnect_min_s", "reconnect_max_s", "username", "password"});
  for (const char* secret : {"username", "password"}) {
    if (b.as_table().count(secret) != 0)
      c.Fail(b.as_table().at(secret), std::string("broker.") + secret,
             "credentials are read only from the file named by broker.credentials");
  }
  c.String(b, "broker", "host", &br->host);
  c.Integer(b, "broker", "port", &br->port, 1, 65535);
  c.String(b, "broker", "client_id", &br->clientId);
  // Accepts the text "5" or "3.1.1", or the bare integer 5; 3.1.1 is no number in TOML and needs
  // quotes. It is stored as 4, the protocol level that MQTT 3.1.1 carries on the wire.
  if (const Value* p = c.Find(b, "broker", "protocol", false)) {
    if (p->is_string() && (p->as_string().str == "5" || p->as_string().str == "3.1.1")) {
      br->protocol = p->as_string().str == "5" ? 5 : 4;
    } else if (p->is_integer() && p->as_integer() == 5) {
      br->protocol = 5;
    } else {
      c.Fail(*p, "broker.protocol", "is not \"5\" or \"3.1.1\"");
    }
  }
  c.Integer(b, "broker", "keepalive_s", &br->keepaliveS, 5, 65535);
  c.String(b, "broker", "ca_file", &br->caFile);
  c.String(b, "broker", "cert_file", &br->certFile);
  c.String(b, "broker", "key_file", &br->keyFile);
  c.String(b, "broker", "credentials", &br->credentialsFile);
  c.Integer(b, "broker", "reconnect_min_s", &br->reconnectMinS, 1, 3600);
  c.Integer(b, "broker", "reconnect_max_s", &br->reconnectMaxS, 1, 3600);
  // These rules join two fields each and so wait until all are read. They see defaults too: a
  // reconnect_min_s above the default maximum is refused even if reconnect_max_s is not given.
  if (br->certFile.empty() != br->keyFile.empty())
    c.Fail(b, "broker.cert_file", "cert_file and key_file go together");
  if (!br->certFile.empty() && br->caFile.empty())
    c.Fail(b, "broker.ca_file", "a client certificate needs TLS: set ca_file");
  if (br->reconnectMaxS < br->reconnectMinS)
    c.Fail(b, "broker.reconnect_max_s", "is less than reconnect_min_s");
}

void ReadLine(Checker& c, const Value& t, const std::string& p, LineConfig* line) {
  // name and port were checked by the tag file.
  c.Known(t, p,
          {"name", "port", "baud", "parity", "data_bits", "stop_bits", "master", "timeout_ms",
           "stations"});
  c.String(t, p, "port", &line->port, true);
  // The name becomes one level of the MQTT topics, where a slash or a wildcard would change the
  // topic's structure.
  if (!TopicLevelOk(line->name))
    c.Fail(t.as_table().at("name"), p + ".name", "\"" + line->name + "\" is not a topic level");
  // The wide range only guards the cast; the library's table of rates decides, with a negative
  // index for a rate it lacks.
  if (c.Integer(t, p, "baud", &line->baud, 0, 10000000)) {
    if (kiv::BaudRateIndex(static_cast<uint32_t>(line->baud)) < 0)
      c.Fail(t.as_table().at("baud"), p + ".baud",
             std::to_string(line->baud) + " is not 9600, 19200, 38400, 57600 or 115200");
  }
  if (c.String(t, p, "parity", &line->parity) && line->parity != "none" && line->parity != "odd" &&
      line->parity != "even")
    c.Fail(t.as_table().at("parity"), p + ".parity", "is not none, odd or even");
  c.Integer(t, p, "data_bits", &line->dataBits, 7, 8);
  c.Integer(t, p, "stop_bits", &line->stopBits, 1, 2);
  c.Integer(t, p, "master", &line->master, 0, 126);
  c.Integer(t, p, "timeout_ms", &line->timeoutMs, 1, 600000);
  const Value* s = c.Find(t, p, "stations", false);
  // Stations are optional: without an entry StationName falls back to the address.
  if (s == nullptr) return;
  if (!s->is_array()) {
    c.Fail(*s, p + ".stations", "is not an array of {address, name}");
    return;
  }
  size_t si = 0;
  for (const auto& entry : s->as_array()) {
    // Counted from 1, faulty entries included, so that the number fits the file: the second
    // station of the first line is line[1].stations[2].
    const std::string sp = p + ".stations[" + std::to_string(++si) + "]";
    StationConfig station;
    if (!entry.is_table()) {
      c.Fail(entry, sp, "is not a table {address = N, name = \"...\"}");
      continue;
    }
    c.Known(entry, sp, {"address", "name", "device_id"});
    c.Integer(entry, sp, "address", &station.address, 0, 126, true);
    if (c.String(entry, sp, "name", &station.name) && !TopicLevelOk(station.name))
      c.Fail(entry.as_table().at("name"), sp + ".name", "is not a topic level");
    if (c.String(entry, sp, "device_id", &station.deviceId) && !TopicLevelOk(station.deviceId))
      c.Fail(entry.as_table().at("device_id"), sp + ".device_id",
             "is not a Sparkplug id (no /, +, # or control characters)");
    // Added even when one of its fields was wrong; the reported error already keeps LoadConfig
    // from handing the configuration out.
    line->stations.push_back(station);
  }
}

// payload and the Sparkplug ids of [gateway]: the ids are required in the
// Sparkplug mode and refused in the JSON mode, where they would do nothing.
void ReadSparkplug(Checker& c, const Value& g, GatewayConfig* config) {
  std::string payload;
  // Read before the ids, because config->Sparkplug() decides below whether they are needed or
  // refused.
  if (c.String(g, "gateway", "payload", &payload)) {
    if (payload == "sparkplug") {
      config->payload = PayloadMode::kSparkplug;
    } else if (payload != "json") {
      c.Fail(g.as_table().at("payload"), "gateway.payload",
             "\"" + payload + "\" is not \"json\" or \"sparkplug\"");
    }
  }
  SparkplugConfig& sp = config->sparkplug;
  const struct {
    const char* key;
    std::string* out;
    bool required;
  } ids[] = {{"group_id", &sp.groupId, true},
             {"edge_node_id", &sp.edgeNodeId, true},
             {"primary_host_id", &sp.primaryHostId, false}};
  for (const auto& id : ids) {
    const std::string field = std::string("gateway.") + id.key;
    if (!config->Sparkplug()) {
      if (g.is_table() && g.as_table().count(id.key) != 0)
        c.Fail(g.as_table().at(id.key), field, "is for payload = \"sparkplug\" only");
      continue;
    }
    // Asked for as optional, since a missing id gets its own message below, which names the
    // payload mode as the cause.
    if (c.String(g, "gateway", id.key, id.out, false) && !TopicLevelOk(*id.out))
      c.Fail(g.as_table().at(id.key), field,
             "\"" + *id.out +
                 "\" is not a Sparkplug id (not empty, no /, +, # or control characters)");
    if (id.required && g.as_table().count(id.key) == 0)
      c.Fail(field, "is missing: payload = \"sparkplug\" needs group_id and edge_node_id");
  }
}

// Sparkplug: every station with tags is a device; two may not share an id.
void CheckDevices(Checker& c, const GatewayConfig& config) {
  // Keeps the first station met for each id. emplace does not overwrite, so further tags of the
  // same station find their own text and pass, while another station with that id is reported.
  std::map<std::string, std::string> seen;  // device id -> line and station
  for (const auto& item : config.items) {
    const LineConfig* line = config.Line(item.line);
    // An item without a known line has had its error already.
    if (line == nullptr) continue;
    const std::string id = config.DeviceId(*line, item.station);
    const std::string who = "station " + std::to_string(item.station) + " of line " + line->name;
    auto [it, fresh] = seen.emplace(id, who);
    if (!fresh && it->second != who)
      c.Fail("line.stations.device_id",
             "device \"" + id + "\" is both " + it->second + " and " + who);
    // Tested only when the id is new, so that a station with many tags is not reported once per
    // tag. An id made up from line and station names is covered as well.
    if (fresh && !TopicLevelOk(id))
      c.Fail("line.stations.device_id", "device \"" + id + "\" of " + who +
                                            " is not a Sparkplug id; give the station a device_id");
  }
}

}  // namespace

// Reload uses this to decide whether the session is made anew, so a field added to BrokerConfig
// must be added here too, or a change of it alone keeps the old session. Files are compared by
// path, not by content.
bool BrokerConfig::operator==(const BrokerConfig& o) const {
  return host == o.host && port == o.port && clientId == o.clientId && protocol == o.protocol &&
         keepaliveS == o.keepaliveS && caFile == o.caFile && certFile == o.certFile &&
         keyFile == o.keyFile && credentialsFile == o.credentialsFile &&
         reconnectMinS == o.reconnectMinS && reconnectMaxS == o.reconnectMaxS;
}

// Null for an unknown name. The pointer leads into `lines` and holds only as long as that vector
// is not changed.
const LineConfig* GatewayConfig::Line(const std::string& name) const {
  for (const auto& line : lines)
    if (line.name == name) return &line;
  return nullptr;
}

// SubmitWrite compares the station level of a request with this result, so a named station is no
// longer reached by its number.
std::string GatewayConfig::StationName(const LineConfig& line, int address) const {
  for (const auto& s : line.stations)
    if (s.address == address && !s.name.empty()) return s.name;
  return std::to_string(address);
}

// Without a device_id, line "L1" and address 5 give "L1-5", or "L1-oven" if the station is named
// "oven".
std::string GatewayConfig::DeviceId(const LineConfig& line, int address) const {
  for (const auto& s : line.stations)
    if (s.address == address && !s.deviceId.empty()) return s.deviceId;
  return line.name + "-" + StationName(line, address);
}

bool TopicLevelOk(const std::string& level) {
  if (level.empty()) return false;
  // unsigned char is needed: with a signed char the bytes of UTF-8 letters would be negative and
  // fail as less than 0x20.
  for (unsigned char c : level)
    if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// MQTT stores a topic's length in two bytes, hence 65535, and topics beginning with $ are set
// apart for the broker. Each level is tested in turn: "a//b" fails at the empty middle level and
// "a/b/" at the empty last one.
bool TopicNameOk(const std::string& topic) {
  if (topic.empty() || topic[0] == '$' || topic.size() > 65535) return false;
  size_t begin = 0;
  for (;;) {
    const size_t slash = topic.find('/', begin);
    // For the last level slash is npos; the count is then larger than the rest and substr stops at
    // the end of the string.
    if (!TopicLevelOk(topic.substr(begin, slash - begin))) return false;
    if (slash == std::string::npos) return true;
    begin = slash + 1;
  }
}

// *out is written only on success, so Reload's running configuration is not touched by a faulty
// file. If the tag file already fails, its errors alone are returned.
bool LoadConfig(const std::string& path, GatewayConfig* out, std::vector<std::string>* errors) {
  errors->clear();
  kivtools::TagFile tags;
  std::vector<kivtools::FileError> tagErrors;
  if (!kivtools::TagFile::Load(path, &tags, &tagErrors)) {
    for (const auto& error : tagErrors) errors->push_back(error.Text());
    return false;
  }
  // root and the pointers taken from it lead into `tags`, which must therefore live until the end
  // of the function.
  const Value& root = tags.Document();
  Checker c(path, errors);
  GatewayConfig config;
  c.Known(root, "", {"gateway", "broker", "queue", "line", "group", "tag"});

  GroupConfig defaults;
  defaults.name = "default";
  if (const Value* g = c.Table(root, "gateway")) {
    c.Known(*g, "gateway",
            {"prefix", "interval_ms", "publish", "heartbeat_s", "payload", "group_id",
             "edge_node_id", "primary_host_id"});
    if (c.String(*g, "gateway", "prefix", &config.prefix) && !TopicNameOk(config.prefix))
      c.Fail(g->as_table().at("prefix"), "gateway.prefix",
             "\"" + config.prefix + "\" is not a topic prefix (levels without +, # or empty ones)");
    ReadGroup(c, *g, "gateway", &defaults);
    ReadSparkplug(c, *g, &config);
  }
  // Goes in first and gets index 0; the [[group]] tables follow from 1.
  config.groups.push_back(defaults);

  if (const Value* b = c.Table(root, "broker")) {
    ReadBroker(c, *b, &config.broker);
  } else {
    c.Fail("broker", "is missing ([broker] names the broker)");
  }
  // Prefix "plant" gives "kiv-gateway-plant". An MQTT broker closes the older of two connections
  // with the same client id, so gateways on one broker must differ in prefix or client_id.
  if (config.broker.clientId.empty()) config.broker.clientId = "kiv-gateway-" + config.prefix;

  if (const Value* q = c.Table(root, "queue")) {
    c.Known(*q, "queue", {"path", "max_bytes", "max_age_s", "flush_timeout_ms"});
    c.String(*q, "queue", "path", &config.queue.path, true);
    // The size may go from 1 KiB to 1 TiB (2^40 bytes). The shift is done in int64_t because 1 <<
    // 40 does not fit an int.
    c.Integer(*q, "queue", "max_bytes", &config.queue.maxBytes, 1024, int64_t(1) << 40);
    c.Integer(*q, "queue", "max_age_s", &config.queue.maxAgeS, 0, int64_t(1) << 32);
    c.Integer(*q, "queue", "flush_timeout_ms", &config.queue.flushTimeoutMs, 0, 600000);
  } else {
    c.Fail("queue", "is missing (queue.path names the file kept on disk)");
  }

  const auto lineTables = c.Tables(root, "line");
  // The tag file's lines and the [[line]] tables are walked side by side; the second bound keeps
  // the index inside both.
  for (size_t i = 0; i < tags.Lines().size() && i < lineTables.size(); ++i) {
    LineConfig line;
    line.name = tags.Lines()[i].name;
    ReadLine(c, *lineTables[i], "line[" + std::to_string(i + 1) + "]", &line);
    config.lines.push_back(line);
  }
  if (config.lines.empty()) c.Fail("line", "is missing (one [[line]] table per serial line)");
  if (config.lines.size() > kMostLines)
    c.Fail("line", "more than " + std::to_string(kMostLines) +
                       " lines; run a second gateway for the others");

  // Groups name their tags; a tag in no group is in the default group.
  std::map<std::string, size_t> groupOf;
  std::map<std::string, const Value*> groupedAt;
  size_t gi = 0;
  for (const Value* t : c.Tables(root, "group")) {
    const std::string p = "group[" + std::to_string(++gi) + "]";
    // A copy of the defaults: a group that sets only interval_ms keeps the gateway's publish mode
    // and heartbeat.
    GroupConfig g = defaults;
    c.Known(*t, p, {"name", "interval_ms", "publish", "heartbeat_s", "tags"});
    c.String(*t, p, "name", &g.name, true);
    ReadGroup(c, *t, p, &g);
    // The index this group gets from the push_back below, so nothing else may be added to
    // config.groups before it.
    const size_t index = config.groups.size();
    if (const Value* names = c.Find(*t, p, "tags", true)) {
      if (!names->is_array()) {
        c.Fail(*names, p + ".tags", "is not an array of tag names");
      } else {
        for (const auto& name : names->as_array()) {
          if (!name.is_string()) {
            c.Fail(name, p + ".tags", "holds something that is not a tag name");
            continue;
          }
          const std::string& n = name.as_string().str;
          // emplace keeps the first entry, so a tag listed again, in another group or twice in
          // one, is reported and stays where it was.
          if (!groupOf.emplace(n, index).second)
            c.Fail(name, p + ".tags", "\"" + n + "\" is in two groups");
          if (tags.Find(n) == nullptr)
            c.Fail(name, p + ".tags", "no [[tag]] is named \"" + n + "\"");
        }
      }
    }
    config.groups.push_back(g);
  }

  const auto tagTables = c.Tables(root, "tag");
  for (size_t i = 0; i < tags.Tags().size(); ++i) {
    const kivtools::Tag& tag = tags.Tags()[i];
    // Serves only to give errors their place; the values come from `tag`, which is already parsed.
    const Value& at = *tagTables[i];
    const std::string p = "tag[" + std::to_string(i + 1) + "]";
    ItemConfig item;
    item.name = tag.name;
    if (!TopicLevelOk(item.name))
      c.Fail(at.as_table().at("name"), p + ".name", "\"" + item.name + "\" is not a topic level");
    if (tag.station) {
      item.station = *tag.station;
    } else {
      c.Fail(at, p + ".station", "is missing: the gateway needs the station's address");
    }
    item.item = tag.item;
    item.type = tag.type;
    item.unit = tag.unit;
    item.scale = tag.scale;
    item.writable = tag.writable;
    // A read can go by the transport size the station sends, but a write has to choose its
    // encoding beforehand, and EncodeValue refuses kAuto.
    if (item.writable && item.type.kind == kivtools::ValueKind::kAuto)
      c.Fail(at, p + ".type", "is missing: a writable tag needs its type");
    // A tag may leave out its line only if there is exactly one. With no lines at all nothing is
    // added, as that error was reported above.
    if (!tag.line.empty()) {
      item.line = tag.line;  // the tag file checked that the line exists
    } else if (config.lines.size() == 1) {
      item.line = config.lines[0].name;
    } else if (!config.lines.empty()) {
      c.Fail(at, p + ".line", "is missing: there is more than one line");
    }
    auto g = groupOf.find(item.name);
    if (g != groupOf.end()) item.group = g->second;
    config.items.push_back(item);
  }
  // Told only when nothing else is wrong, so that it does not pile onto other errors.
  if (config.items.empty() && c.Ok()) c.Fail("tag", "there is no [[tag]] to publish");
  // Needs the finished items and lines, so it comes last.
  if (config.Sparkplug()) CheckDevices(c, config);

  if (!c.Ok()) return false;
  *out = std::move(config);
  return true;
}

}  // namespace kivgw
