#include "GatewayConfig.h"

#include <toml.hpp>

#include <cmath>
#include <map>
#include <set>

#include "GatewayValueType.h"

namespace kivgw {

namespace {

using Value = toml::value;

// Collects errors with their place; a field is named by its path in the file.
class Checker {
 public:
  explicit Checker(std::string file, std::vector<std::string>* errors)
      : file_(std::move(file)), errors_(errors) {}

  void Fail(const Value& at, const std::string& field, const std::string& what) {
    const auto line = at.location().line();
    std::string place = file_;
    if (line > 0) place += ":" + std::to_string(line);
    errors_->push_back(place + ": " + field + ": " + what);
  }
  bool Ok() const { return errors_->empty(); }

  // Keys the table may hold; any other is a typing error worth naming.
  void Known(const Value& table, const std::string& path, const std::set<std::string>& keys) {
    if (!table.is_table()) return;
    for (const auto& [key, value] : table.as_table()) {
      if (keys.count(key) == 0) Fail(value, Join(path, key), "unknown field");
    }
  }

  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  const Value* Table(const Value& parent, const std::string& path, const std::string& key) {
    if (!parent.is_table() || parent.as_table().count(key) == 0) return nullptr;
    const Value& v = parent.as_table().at(key);
    if (!v.is_table()) {
      Fail(v, Join(path, key), "is not a table");
      return nullptr;
    }
    return &v;
  }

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

  bool Boolean(const Value& table, const std::string& path, const std::string& key, bool* out) {
    const Value* v = Find(table, path, key, false);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      Fail(*v, Join(path, key), "is not true or false");
      return false;
    }
    *out = v->as_boolean();
    return true;
  }

  bool Number(const Value& table, const std::string& path, const std::string& key, double* out) {
    const Value* v = Find(table, path, key, false);
    if (v == nullptr) return false;
    if (v->is_floating()) {
      *out = v->as_floating();
    } else if (v->is_integer()) {
      *out = static_cast<double>(v->as_integer());
    } else {
      Fail(*v, Join(path, key), "is not a number");
      return false;
    }
    return true;
  }

  const Value* Find(const Value& table, const std::string& path, const std::string& key,
                    bool required) {
    if (table.is_table() && table.as_table().count(key) != 0) return &table.as_table().at(key);
    if (required) Fail(table, Join(path, key), "is missing");
    return nullptr;
  }

 private:
  std::string file_;
  std::vector<std::string>* errors_;
};

bool ParseItemBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* why) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *why = "\"" + text + "\" is not hex bytes";
      return false;
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) {
    *why = "\"" + text + "\" has an odd number of hex digits";
    return false;
  }
  bytes->clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  if (bytes->size() < 2 || (*bytes)[1] > 10 || bytes->size() != size_t((*bytes)[1]) + 2) {
    *why = "\"" + text + "\" is not item spec, address length (at most 10) and that many bytes";
    return false;
  }
  return true;
}

bool ParseMode(const std::string& text, PublishMode* mode) {
  if (text == "change")
    *mode = PublishMode::kChange;
  else if (text == "every")
    *mode = PublishMode::kEvery;
  else if (text == "change+heartbeat")
    *mode = PublishMode::kChangeHeartbeat;
  else
    return false;
  return true;
}

void ReadGroup(Checker& c, const Value& t, const std::string& path, GroupConfig* g) {
  c.Integer(t, path, "interval_ms", &g->intervalMs, 10, 86400000);
  std::string mode;
  if (c.String(t, path, "publish", &mode) && !ParseMode(mode, &g->mode)) {
    c.Fail(t.as_table().at("publish"), Checker::Join(path, "publish"),
           "\"" + mode + "\" is not change, every or change+heartbeat");
  }
  c.Integer(t, path, "heartbeat_s", &g->heartbeatS, 1, 86400 * 7);
}

}  // namespace

bool BrokerConfig::operator==(const BrokerConfig& o) const {
  return host == o.host && port == o.port && clientId == o.clientId && protocol == o.protocol &&
         keepaliveS == o.keepaliveS && caFile == o.caFile && certFile == o.certFile &&
         keyFile == o.keyFile && credentialsFile == o.credentialsFile &&
         reconnectMinS == o.reconnectMinS && reconnectMaxS == o.reconnectMaxS;
}

const LineConfig* GatewayConfig::Line(const std::string& name) const {
  for (const auto& line : lines)
    if (line.name == name) return &line;
  return nullptr;
}

std::string GatewayConfig::StationName(const LineConfig& line, int address) const {
  for (const auto& s : line.stations)
    if (s.address == address && !s.name.empty()) return s.name;
  return std::to_string(address);
}

bool TopicLevelOk(const std::string& level) {
  if (level.empty()) return false;
  for (unsigned char c : level)
    if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool LoadConfig(const std::string& path, GatewayConfig* out, std::vector<std::string>* errors) {
  errors->clear();
  Value root;
  try {
    root = toml::parse(path);
  } catch (const toml::syntax_error& e) {
    std::string what = e.what();
    // The library's first line says what; the place is ours to give on one line.
    const size_t start = what.find("[error] ");
    what = what.substr(start == std::string::npos ? 0 : start + 8);
    what = what.substr(0, what.find('\n'));
    errors->push_back(path + ":" + std::to_string(e.location().line()) + ": " + what);
    return false;
  } catch (const std::exception& e) {
    std::string what = e.what();
    errors->push_back(path + ": " + what.substr(0, what.find('\n')));
    return false;
  }

  Checker c(path, errors);
  GatewayConfig config;
  c.Known(root, "", {"gateway", "broker", "queue", "lines", "groups", "items"});

  GroupConfig defaults;
  defaults.name = "default";
  if (const Value* g = c.Table(root, "", "gateway")) {
    c.Known(*g, "gateway", {"prefix", "interval_ms", "publish", "heartbeat_s"});
    if (c.String(*g, "gateway", "prefix", &config.prefix)) {
      size_t begin = 0;
      bool ok = !config.prefix.empty() && config.prefix.back() != '/';
      while (ok) {
        const size_t slash = config.prefix.find('/', begin);
        ok = TopicLevelOk(config.prefix.substr(begin, slash - begin)) && config.prefix[0] != '$';
        if (slash == std::string::npos) break;
        begin = slash + 1;
      }
      if (!ok)
        c.Fail(
            g->as_table().at("prefix"), "gateway.prefix",
            "\"" + config.prefix + "\" is not a topic prefix (levels without +, # or empty ones)");
    }
    ReadGroup(c, *g, "gateway", &defaults);
  }
  config.groups.push_back(defaults);

  if (const Value* b = c.Table(root, "", "broker")) {
    BrokerConfig& br = config.broker;
    c.Known(
        *b, "broker",
        {"host", "port", "client_id", "protocol", "keepalive_s", "ca_file", "cert_file", "key_file",
         "credentials", "reconnect_min_s", "reconnect_max_s", "username", "password"});
    for (const char* secret : {"username", "password"}) {
      if (b->as_table().count(secret) != 0)
        c.Fail(b->as_table().at(secret), std::string("broker.") + secret,
               "credentials are read only from the file named by broker.credentials");
    }
    c.String(*b, "broker", "host", &br.host);
    c.Integer(*b, "broker", "port", &br.port, 1, 65535);
    c.String(*b, "broker", "client_id", &br.clientId);
    std::string protocol;
    if (c.Find(*b, "broker", "protocol", false) != nullptr) {
      const Value& p = b->as_table().at("protocol");
      if (p.is_string() && (p.as_string().str == "5" || p.as_string().str == "3.1.1")) {
        br.protocol = p.as_string().str == "5" ? 5 : 4;
      } else if (p.is_integer() && p.as_integer() == 5) {
        br.protocol = 5;
      } else {
        c.Fail(p, "broker.protocol", "is not \"5\" or \"3.1.1\"");
      }
    }
    c.Integer(*b, "broker", "keepalive_s", &br.keepaliveS, 5, 65535);
    c.String(*b, "broker", "ca_file", &br.caFile);
    c.String(*b, "broker", "cert_file", &br.certFile);
    c.String(*b, "broker", "key_file", &br.keyFile);
    c.String(*b, "broker", "credentials", &br.credentialsFile);
    c.Integer(*b, "broker", "reconnect_min_s", &br.reconnectMinS, 1, 3600);
    c.Integer(*b, "broker", "reconnect_max_s", &br.reconnectMaxS, 1, 3600);
    if (br.certFile.empty() != br.keyFile.empty())
      c.Fail(*b, "broker.cert_file", "cert_file and key_file go together");
    if (!br.certFile.empty() && br.caFile.empty())
      c.Fail(*b, "broker.ca_file", "a client certificate needs TLS: set ca_file");
    if (br.reconnectMaxS < br.reconnectMinS)
      c.Fail(*b, "broker.reconnect_max_s", "is less than reconnect_min_s");
  } else {
    errors->push_back(path + ": broker: is missing");
  }
  if (config.broker.clientId.empty()) config.broker.clientId = "kiv-gateway-" + config.prefix;

  if (const Value* q = c.Table(root, "", "queue")) {
    c.Known(*q, "queue", {"path", "max_bytes", "max_age_s", "flush_timeout_ms"});
    c.String(*q, "queue", "path", &config.queue.path, true);
    c.Integer(*q, "queue", "max_bytes", &config.queue.maxBytes, 1024, int64_t(1) << 40);
    c.Integer(*q, "queue", "max_age_s", &config.queue.maxAgeS, 0, int64_t(1) << 32);
    c.Integer(*q, "queue", "flush_timeout_ms", &config.queue.flushTimeoutMs, 0, 600000);
  } else {
    errors->push_back(path + ": queue: is missing (queue.path names the file kept on disk)");
  }

  std::set<std::string> lineNames;
  size_t li = 0;
  for (const Value* t : c.Tables(root, "lines")) {
    const std::string p = "lines[" + std::to_string(li++) + "]";
    LineConfig line;
    c.Known(*t, p,
            {"name", "port", "baud", "parity", "data_bits", "stop_bits", "master", "timeout_ms",
             "stations"});
    if (c.String(*t, p, "name", &line.name, true)) {
      if (!TopicLevelOk(line.name))
        c.Fail(t->as_table().at("name"), p + ".name", "\"" + line.name + "\" is not a topic level");
      if (!lineNames.insert(line.name).second)
        c.Fail(t->as_table().at("name"), p + ".name", "\"" + line.name + "\" is named twice");
    }
    c.String(*t, p, "port", &line.port, true);
    if (c.Integer(*t, p, "baud", &line.baud, 0, 10000000)) {
      static const std::set<int> bauds{9600, 19200, 38400, 57600, 115200};
      if (bauds.count(line.baud) == 0)
        c.Fail(t->as_table().at("baud"), p + ".baud",
               std::to_string(line.baud) + " is not 9600, 19200, 38400, 57600 or 115200");
    }
    if (c.String(*t, p, "parity", &line.parity) && line.parity != "none" && line.parity != "odd" &&
        line.parity != "even")
      c.Fail(t->as_table().at("parity"), p + ".parity", "is not none, odd or even");
    c.Integer(*t, p, "data_bits", &line.dataBits, 7, 8);
    c.Integer(*t, p, "stop_bits", &line.stopBits, 1, 2);
    c.Integer(*t, p, "master", &line.master, 0, 126);
    c.Integer(*t, p, "timeout_ms", &line.timeoutMs, 1, 600000);
    if (const Value* s = c.Find(*t, p, "stations", false)) {
      if (!s->is_array()) {
        c.Fail(*s, p + ".stations", "is not an array of {address, name}");
      } else {
        size_t si = 0;
        for (const auto& entry : s->as_array()) {
          const std::string sp = p + ".stations[" + std::to_string(si++) + "]";
          StationConfig station;
          if (!entry.is_table()) {
            c.Fail(entry, sp, "is not a table {address = N, name = \"...\"}");
            continue;
          }
          c.Known(entry, sp, {"address", "name"});
          c.Integer(entry, sp, "address", &station.address, 0, 126, true);
          if (c.String(entry, sp, "name", &station.name) && !TopicLevelOk(station.name))
            c.Fail(entry.as_table().at("name"), sp + ".name", "is not a topic level");
          line.stations.push_back(station);
        }
      }
    }
    config.lines.push_back(line);
  }
  if (config.lines.size() > kMostLines)
    errors->push_back(path + ": lines: more than " + std::to_string(kMostLines) +
                      " lines; run a second gateway for the others");
  if (config.lines.empty() && root.is_table() && root.as_table().count("lines") == 0)
    errors->push_back(path + ": lines: is missing (one [[lines]] table per serial line)");

  // Groups name their items; an item in no group is in the default group.
  std::map<std::string, size_t> groupOf;
  std::map<std::string, const Value*> groupedAt;
  size_t gi = 0;
  for (const Value* t : c.Tables(root, "groups")) {
    const std::string p = "groups[" + std::to_string(gi++) + "]";
    GroupConfig g = defaults;
    c.Known(*t, p, {"name", "interval_ms", "publish", "heartbeat_s", "items"});
    c.String(*t, p, "name", &g.name, true);
    ReadGroup(c, *t, p, &g);
    const size_t index = config.groups.size();
    if (const Value* items = c.Find(*t, p, "items", true)) {
      if (!items->is_array()) {
        c.Fail(*items, p + ".items", "is not an array of item names");
      } else {
        for (const auto& name : items->as_array()) {
          if (!name.is_string()) {
            c.Fail(name, p + ".items", "holds something that is not an item name");
            continue;
          }
          if (!groupOf.emplace(name.as_string().str, index).second)
            c.Fail(name, p + ".items", "\"" + name.as_string().str + "\" is in two groups");
          groupedAt[name.as_string().str] = &name;
        }
      }
    }
    config.groups.push_back(g);
  }

  std::set<std::string> itemKeys;
  size_t ii = 0;
  for (const Value* t : c.Tables(root, "items")) {
    const std::string p = "items[" + std::to_string(ii++) + "]";
    ItemConfig item;
    c.Known(*t, p, {"name", "station", "item", "type", "unit", "scale", "writable", "line"});
    if (c.String(*t, p, "name", &item.name, true) && !TopicLevelOk(item.name))
      c.Fail(t->as_table().at("name"), p + ".name", "\"" + item.name + "\" is not a topic level");
    c.Integer(*t, p, "station", &item.station, 0, 126, true);
    std::string bytes, why;
    if (c.String(*t, p, "item", &bytes, true) && !ParseItemBytes(bytes, &item.item, &why))
      c.Fail(t->as_table().at("item"), p + ".item", why);
    if (c.String(*t, p, "type", &item.type, true) && !ValueType::Known(item.type))
      c.Fail(t->as_table().at("type"), p + ".type",
             "\"" + item.type + "\" is not one of " + ValueType::Names());
    c.String(*t, p, "unit", &item.unit);
    if (c.Number(*t, p, "scale", &item.scale) && (item.scale == 0 || !std::isfinite(item.scale)))
      c.Fail(t->as_table().at("scale"), p + ".scale", "must be a finite number other than 0");
    c.Boolean(*t, p, "writable", &item.writable);
    if (c.String(*t, p, "line", &item.line)) {
      if (config.Line(item.line) == nullptr)
        c.Fail(t->as_table().at("line"), p + ".line",
               "no [[lines]] is named \"" + item.line + "\"");
    } else if (config.lines.size() == 1) {
      item.line = config.lines[0].name;
    } else if (!config.lines.empty()) {
      c.Fail(*t, p + ".line", "is missing: there is more than one line");
    }
    const std::string key = item.line + "/" + std::to_string(item.station) + "/" + item.name;
    if (!item.name.empty() && !itemKeys.insert(key).second)
      c.Fail(*t, p + ".name", "\"" + item.name + "\" is named twice on one station");
    auto g = groupOf.find(item.name);
    if (g != groupOf.end()) {
      item.group = g->second;
      groupedAt.erase(item.name);
    }
    config.items.push_back(item);
  }
  for (const auto& [name, at] : groupedAt)
    c.Fail(*at, "groups.items", "no item is named \"" + name + "\"");
  if (config.items.empty() && c.Ok()) errors->push_back(path + ": items: there is no item");

  if (!c.Ok()) return false;
  *out = std::move(config);
  return true;
}

}  // namespace kivgw
