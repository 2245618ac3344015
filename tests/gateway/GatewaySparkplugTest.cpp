// kiv-gateway in the Sparkplug B mode, end to end: simulated stations on
// pseudo-terminals, the gateway as a child process, a real mosquitto, and a
// consumer that decodes the payloads with the protobuf library (the classes
// generated from the schema; none of the gateway's own code).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "GatewayConfig.h"
#include "MqttTestRig.h"
#include "SparkplugMetric.h"
#include "SparkplugPayload.pb.h"
#include "Station.h"

namespace {

using kivgw::spb::Payload;
using kivtest::Broker;
using kivtest::Client;
using kivtest::GatewayProcess;
using kivtest::TestFolder;
using kivtest::WriteText;
using nlohmann::json;

// The item addresses differ only in their fourth byte. Tag() writes the same ten bytes into the
// configuration as text, so a change here has to be made in AllTags() as well.
const kivsim::Bytes kMsItem = {0x10, 0x08, 0x00, 0x03, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kLevelItem = {0x10, 0x08, 0x00, 0x05, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kSetItem = {0x10, 0x08, 0x00, 0x06, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kDeltaItem = {0x10, 0x08, 0x00, 0x07, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kFlagItem = {0x10, 0x08, 0x00, 0x08, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kLabelItem = {0x10, 0x08, 0x00, 0x0A, 0, 0, 0, 0, 0, 0};

// A station with a millisecond counter, a real 21.5, a 16-bit setpoint 100,
// a signed -2, a bit and a text; item 00 09 it does not have.
struct SimStation {
  // The values are set before Start(), so the gateway's first poll already finds them. The path of
  // the pseudo-terminal is what the configuration gets as the line's port.
  explicit SimStation(uint8_t address) {
    kivsim::Station::Options options;
    options.address = address;
    station = std::make_unique<kivsim::Station>(options);
    path = station->OpenPty();
    station->SetVarFunction(kMsItem, "counter(0,1,1)/4");
    station->SetVar(kLevelItem, {0x41, 0xAC, 0x00, 0x00}, 7);
    // Raw 100. The setpoint tag has a scale of 0.5, so consumers see 50.0.
    station->SetVar(kSetItem, {0x00, 0x64});
    station->SetVar(kDeltaItem, {0xFF, 0xFF, 0xFF, 0xFE}, 5);
    station->SetVar(kFlagItem, {0x01}, 3);
    station->SetVar(kLabelItem, {'o', 'k'}, 9);
    station->Start();
  }
  std::unique_ptr<kivsim::Station> station;
  std::string path;
};

// The address is the fourth byte of the item as two hex digits. Whatever is in rest must be whole
// lines, each with its newline, because the next table is appended directly after it.
std::string Tag(const std::string& name, const std::string& line, int station,
                const std::string& address, const std::string& rest) {
  return "[[tag]]\nname = \"" + name + "\"\nline = \"" + line +
         "\"\nstation = " + std::to_string(station) + "\nitem = \"10 08 00 " + address +
         " 00 00 00 00 00 00\"\n" + rest;
}

// Every kind of tag on station 2 of line a.
std::string AllTags(const std::string& line, int station) {
  // The last tag asks for item 09, which the station lacks, so every birth of this device also has
  // a metric whose read failed.
  return Tag("ms", line, station, "03", "type = \"uint32\"\nunit = \"ms\"\n") +
         Tag("level", line, station, "05", "type = \"real32\"\nunit = \"m\"\n") +
         Tag("setpoint", line, station, "06", "type = \"int16\"\nscale = 0.5\nwritable = true\n") +
         Tag("delta", line, station, "07", "type = \"int32\"\n") +
         Tag("flag", line, station, "08", "type = \"bit\"\n") +
         Tag("label", line, station, "0A", "type = \"text\"\n") +
         Tag("missing", line, station, "09", "type = \"uint16\"\n");
}

// The extra lines land in [gateway], because they come before the [broker] header. The fixed
// reconnect time of 1 s keeps the tests short, and two tests edit the text by searching for these
// reconnect settings, so their spelling matters.
std::string Head(int port, const std::string& dir, int intervalMs, const std::string& publish,
                 const std::string& extra = "") {
  return "[gateway]\nprefix = \"gw\"\npayload = \"sparkplug\"\ngroup_id = \"plant\"\n"
         "edge_node_id = \"kiv1\"\ninterval_ms = " +
         std::to_string(intervalMs) + "\npublish = \"" + publish + "\"\n" + extra +
         "[broker]\nport = " + std::to_string(port) +
         "\nreconnect_min_s = 1\nreconnect_max_s = 1\n[queue]\npath = \"" + dir + "/q.db\"\n";
}

// The short timeout lets an unanswered request be noticed quickly. Without the stations array a
// device is called after line and address, such as "a-2".
std::string Line(const std::string& name, const std::string& port,
                 const std::string& stations = "") {
  return "[[line]]\nname = \"" + name + "\"\nport = \"" + port + "\"\ntimeout_ms = 300\n" +
         (stations.empty() ? "" : "stations = " + stations + "\n");
}

// A message of the group, decoded.
struct Sp {
  std::string type;    // NBIRTH, DDATA, ...
  std::string device;  // empty for the node's messages
  Payload payload;
  bool retained = false;
  int qos = 0;
};

// Splits a topic of the form spBv1.0/plant/TYPE/kiv1[/device] and parses its payload:
// "DDATA/kiv1/a-2" gives the type DDATA and the device "a-2". Other topics, such as STATE or the
// JSON results, are left out. Commands that a test published itself come through as well, so
// callers filter by type.
std::vector<Sp> Decode(const std::vector<kivtest::Received>& messages) {
  std::vector<Sp> out;
  const std::string head = "spBv1.0/plant/";
  for (const auto& m : messages) {
    if (m.topic.compare(0, head.size(), head) != 0) continue;
    const std::string rest = m.topic.substr(head.size());
    Sp sp;
    sp.type = rest.substr(0, rest.find('/'));
    const std::string node = "/kiv1";
    const size_t at = rest.find(node);
    if (at == std::string::npos) continue;
    // A node message ends with the node's id and leaves device empty. The extra 1 steps over the
    // slash.
    if (rest.size() > at + node.size()) sp.device = rest.substr(at + node.size() + 1);
    // An unreadable payload fails the test, but the message is still added, so the order and the
    // count stay those of the broker.
    EXPECT_TRUE(sp.payload.ParseFromString(m.payload)) << m.topic;
    sp.retained = m.retained;
    sp.qos = m.qos;
    out.push_back(std::move(sp));
  }
  return out;
}

size_t Count(const std::vector<kivtest::Received>& messages, const std::string& topic) {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                           [&](const auto& m) { return m.topic == topic; }));
}

// The pointer leads into p and is valid only as long as p is. It suits births and deaths; data
// metrics carry an alias and no name, and would not be found.
const Payload::Metric* Named(const Payload& p, const std::string& name) {
  for (const auto& m : p.metrics())
    if (m.name() == name) return &m;
  return nullptr;
}

// Keys and values are two parallel lists, matched by index. A double comes back as std::to_string
// writes it, so a scale of 0.5 reads "0.500000" and has to be compared with text made the same
// way. A key that is not there gives an empty string.
std::string Property(const Payload::Metric& m, const std::string& key) {
  for (int i = 0; i < m.properties().keys_size(); ++i) {
    if (m.properties().keys(i) != key) continue;
    const auto& v = m.properties().values(i);
    if (v.has_string_value()) return v.string_value();
    if (v.has_double_value()) return std::to_string(v.double_value());
    if (v.has_int_value()) return std::to_string(v.int_value());
  }
  return "";
}

// For failure messages. Each payload is cut to 300 characters, since a birth with all its metrics
// is long.
std::string Describe(const std::vector<Sp>& messages) {
  std::string out;
  for (const auto& m : messages)
    out += m.type + " " + m.device + " seq " + std::to_string(m.payload.seq()) + " " +
           m.payload.ShortDebugString().substr(0, 300) + "\n";
  return out;
}

// A command payload with one metric.
std::string Command(const std::function<void(Payload::Metric*)>& fill) {
  // The metric handed to fill belongs to this payload and must not be kept beyond the call.
  Payload p;
  p.set_timestamp(1);
  fill(p.add_metrics());
  return p.SerializeAsString();
}

// One run of the gateway is followed from birth to kill, then a second one from start to stop.
// Most checks work on a single snapshot of the messages taken at the start, so they do not depend
// on what arrives while they run.
TEST(GatewaySparkplug, BirthsWithEveryDatatypeDataByAliasSeqWrapsAndTheWillCarriesTheBdSeq) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2), b(5);
  Client sub(broker.Port(), "consumer");
  // Subscribed before the gateway starts, otherwise the NBIRTH could be missed and would not be
  // the first message.
  ASSERT_TRUE(sub.Connect({"spBv1.0/#"}));
  // Line a gives its station a name, which makes the device "a-boiler". Line b sets a device_id,
  // which is used as it stands. Publishing every sample at 20 ms brings the 300 messages together
  // within seconds.
  const std::string config = Head(broker.Port(), dir, 20, "every") +
                             Line("a", a.path, "[{ address = 2, name = \"boiler\" }]") +
                             Line("b", b.path, "[{ address = 5, device_id = \"press\" }]") +
                             AllTags("a", 2) + Tag("ms-b", "b", 5, "03", "type = \"uint32\"\n") +
                             Tag("level-b", "b", 5, "05", "type = \"real32\"\n");
  WriteText(dir + "/gw.toml", config);
  // Held by pointer, because the test later kills this process and starts another in its place.
  auto gw = std::make_unique<GatewayProcess>(dir + "/gw.toml");
  // Past one wrap of seq: some 300 messages.
  ASSERT_TRUE(sub.WaitFor([&] { return sub.Locked().size() >= 300; }, 30000))
      << sub.Locked().size() << " messages\n"
      << gw->Log();
  // A value changed on the station is the next DDATA's.
  a.station->SetVar(kLevelItem, {0x41, 0xB0, 0x00, 0x00}, 7);  // 22.0
  // Data metrics have no name, but the level is the only Float among the tags of this device, so
  // the value alone is enough to recognise it.
  const auto levelIs22 = [&] {
    for (const Sp& m : Decode(sub.Locked()))
      if (m.type == "DDATA" && m.device == "a-boiler")
        for (const auto& metric : m.payload.metrics())
          if (metric.has_float_value() && metric.float_value() == 22.0f) return true;
    return false;
  };
  ASSERT_TRUE(sub.WaitFor(levelIs22, 5000)) << gw->Log();

  // This snapshot must outlive the checks: nbirth and bdSeq point into its first entry and are
  // still used after the gateway was killed and restarted.
  const std::vector<Sp> all = Decode(sub.Messages());
  ASSERT_GE(all.size(), 300u);
  ASSERT_EQ(all[0].type, "NBIRTH") << Describe(all);
  const Payload& nbirth = all[0].payload;
  EXPECT_EQ(nbirth.seq(), 0u);
  const auto* bdSeq = Named(nbirth, "bdSeq");
  ASSERT_NE(bdSeq, nullptr);
  EXPECT_EQ(bdSeq->datatype(), uint32_t(kivgw::spb::Int64));
  const auto* rebirth = Named(nbirth, "Node Control/Rebirth");
  ASSERT_NE(rebirth, nullptr);
  EXPECT_FALSE(rebirth->boolean_value());
  for (const char* status :
       {"Gateway/Queued", "Gateway/Dropped", "Gateway/Refused", "Gateway/Lines Online"})
    EXPECT_NE(Named(nbirth, status), nullptr) << status;

  // Each device is born before its first data, with every tag as a metric.
  std::map<std::string, std::map<uint64_t, Payload::Metric>> born;  // device -> alias -> metric
  for (const Sp& m : all) {
    // Only the first birth of a device is kept. The count is taken before the inner loop starts,
    // so all metrics of that birth go in and not just the first.
    if (m.type == "DBIRTH" && born.count(m.device) == 0)
      for (const auto& metric : m.payload.metrics()) born[m.device][metric.alias()] = metric;
    if (m.type == "DDATA") {
      // The messages are walked in order of arrival, so a device missing from the map at this
      // point has sent data before being born.
      EXPECT_EQ(born.count(m.device), 1u) << "data before birth";
    }
  }
  ASSERT_EQ(born.size(), 2u) << Describe(all);
  ASSERT_EQ(born["press"].size(), 2u);
  struct Expect {
    const char* name;
    kivgw::spb::DataType type;
  } expect[] = {{"ms", kivgw::spb::UInt32},       {"level", kivgw::spb::Float},
                {"setpoint", kivgw::spb::Double}, {"delta", kivgw::spb::Int32},
                {"flag", kivgw::spb::Boolean},    {"label", kivgw::spb::String},
                {"missing", kivgw::spb::UInt16}};
  std::map<std::string, uint64_t> alias;
  // The setpoint is an int16 on the station, but its scale of 0.5 can give fractions, so it is
  // announced as a Double. The aliases collected here lead to the metrics in the checks that
  // follow.
  for (const auto& e : expect) {
    const Payload::Metric* found = nullptr;
    for (const auto& [al, metric] : born["a-boiler"])
      if (metric.name() == e.name) found = &metric;
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->datatype(), uint32_t(e.type)) << e.name;
    EXPECT_TRUE(found->has_timestamp()) << e.name;
    alias[e.name] = found->alias();
  }
  const auto& birth = born["a-boiler"];
  EXPECT_EQ(birth.at(alias["level"]).float_value(), 21.5f);
  EXPECT_EQ(Property(birth.at(alias["level"]), "unit"), "m");
  EXPECT_EQ(birth.at(alias["setpoint"]).double_value(), 50.0);
  EXPECT_EQ(Property(birth.at(alias["setpoint"]), "scale"), std::to_string(0.5));
  // The protobuf field is unsigned, so -2 travels as 4294967294 and needs the cast to become
  // negative again.
  EXPECT_EQ(static_cast<int32_t>(birth.at(alias["delta"]).int_value()), -2);
  EXPECT_TRUE(birth.at(alias["flag"]).boolean_value());
  EXPECT_EQ(birth.at(alias["label"]).string_value(), "ok");
  // A failed read: no value, and why.
  const auto& missing = birth.at(alias["missing"]);
  EXPECT_TRUE(missing.is_null());
  EXPECT_EQ(Property(missing, "Quality"), "0");
  EXPECT_NE(Property(missing, "Quality Text").find("no such item"), std::string::npos)
      << missing.ShortDebugString();

  // Data: by alias only, the station's values; the counter counts up.
  uint64_t lastMs = 0;
  // Counted so that the checks in the loop cannot pass merely because no data message came by.
  size_t data = 0;
  for (const Sp& m : all) {
    if (m.type != "DDATA" || m.device != "a-boiler") continue;
    ++data;
    for (const auto& metric : m.payload.metrics()) {
      EXPECT_FALSE(metric.has_name());
      EXPECT_FALSE(metric.is_historical());
      // Fatal, because the lookup of the name on the next line would throw for an alias that was
      // never born.
      ASSERT_EQ(birth.count(metric.alias()), 1u) << metric.ShortDebugString();
      const std::string name = birth.at(metric.alias()).name();
      if (name == "ms") {
        // Strictly greater: a sample sent twice or out of order would fail here.
        EXPECT_GT(metric.int_value(), lastMs);
        lastMs = metric.int_value();
      } else if (name == "setpoint") {
        EXPECT_EQ(metric.double_value(), 50.0);
      } else if (name == "delta") {
        EXPECT_EQ(static_cast<int32_t>(metric.int_value()), -2);
      } else if (name == "label") {
        EXPECT_EQ(metric.string_value(), "ok");
      } else if (name == "missing") {
        EXPECT_TRUE(metric.is_null());
      } else if (name == "level") {
        // The value was changed during the run, so which of the two a message has depends on when
        // it was sampled.
        EXPECT_TRUE(metric.float_value() == 21.5f || metric.float_value() == 22.0f);
      }
    }
  }
  EXPECT_GT(data, 100u);
  // seq: one more per message of the node after NBIRTH, 255 followed by 0.
  size_t wraps = 0;
  // The node has one sequence shared by its own messages and those of both devices, so the check
  // runs over all of them without a filter. After 255 comes (255 + 1) % 256 = 0.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].payload.seq(), (all[i - 1].payload.seq() + 1) % 256)
        << i << "\n"
        << Describe({all[i - 1], all[i]});
    wraps += all[i].payload.seq() == 0;
    // QoS 0 and not retained, as the convention has them.
    EXPECT_EQ(all[i].qos, 0);
    EXPECT_FALSE(all[i].retained);
  }
  EXPECT_GE(wraps, 1u);

  // Killed: the broker sends the will, NDEATH with the NBIRTH's bdSeq.
  const size_t before = sub.Messages().size();
  // A kill leaves the gateway no chance to disconnect, which is what makes the broker send the
  // will.
  gw->Kill();
  const std::string deathTopic = "spBv1.0/plant/NDEATH/kiv1";
  ASSERT_TRUE(sub.WaitFor([&] { return Count(sub.Locked(), deathTopic) == 1; }, 10000));
  const auto after = Decode(sub.Messages());
  const Sp& death = after.back().type == "NDEATH" ? after.back() : after[before];
  ASSERT_EQ(death.type, "NDEATH") << Describe(after);
  ASSERT_NE(Named(death.payload, "bdSeq"), nullptr);
  // The will was registered at connect, before the birth was sent, so equal numbers show that both
  // belong to the same connection.
  EXPECT_EQ(Named(death.payload, "bdSeq")->long_value(), bdSeq->long_value());
  // The will has QoS 1, unlike the messages sent by the running gateway.
  EXPECT_EQ(death.qos, 1);
  EXPECT_FALSE(death.retained);
  // The next start registers the next bdSeq.
  gw = std::make_unique<GatewayProcess>(dir + "/gw.toml");
  const std::string birthTopic = "spBv1.0/plant/NBIRTH/kiv1";
  ASSERT_TRUE(sub.WaitFor([&] { return Count(sub.Locked(), birthTopic) == 2; }, 10000))
      << gw->Log();
  uint64_t second = 0;
  // The last NBIRTH in the list wins, and that is the one of the second process.
  for (const Sp& m : Decode(sub.Messages()))
    if (m.type == "NBIRTH") second = Named(m.payload, "bdSeq")->long_value();
  EXPECT_EQ(second, (bdSeq->long_value() + 1) % 256);
  // Stopped: the death is published before the clean disconnect.
  EXPECT_EQ(gw->Stop().exitStatus, 0);
  // The second death in all. The first was the broker's after the kill, this one the gateway sends
  // itself.
  EXPECT_TRUE(sub.WaitFor([&] { return Count(sub.Locked(), deathTopic) == 2; }, 5000));
}

// The host is both the sender of commands and the consumer, so its own commands come back among
// its messages. Results arrive under the prefix "gw", which is why it subscribes there too.
TEST(GatewaySparkplug, RebirthOnNcmdAndDcmdWritesTakeTheAllowlistTypeChecksAndReplies) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  // Atomic, since the hook can run in the station's thread while the test reads the count.
  std::atomic<int> writes{0};
  // Only counts. Returning no answer leaves the request to the station, so a write really changes
  // the stored value.
  a.station->SetAppHook([&](const kivsim::Request& r) -> std::optional<kivsim::Answer> {
    if (!r.params.empty() && r.params[0] == 0x05) ++writes;
    return std::nullopt;
  });
  Client host(broker.Port(), "host");
  ASSERT_TRUE(host.Connect({"spBv1.0/#", "gw/#"}));
  WriteText(dir + "/gw.toml",
            Head(broker.Port(), dir, 100, "change") + Line("a", a.path) + AllTags("a", 2));
  const std::string dcmd = "spBv1.0/plant/DCMD/kiv1/a-2";
  const auto setpoint = [](double v) {
    return Command([v](Payload::Metric* m) {
      m->set_name("setpoint");
      m->set_datatype(kivgw::spb::Double);
      m->set_double_value(v);
    });
  };
  // A retained command, left on the broker before the gateway started, is
  // not carried out.
  host.Publish(dcmd, setpoint(7), "", "", true);
  // The host receives its own command back, which proves that the broker has it before the gateway
  // connects.
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), dcmd) == 1; }, 5000));
  GatewayProcess gw(dir + "/gw.toml");
  const std::string dbirth = "spBv1.0/plant/DBIRTH/kiv1/a-2";
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), dbirth) == 1; }, 10000)) << gw.Log();
  // Waits for the gateway to have seen the retained command. Clearing it earlier would leave
  // nothing to be ignored.
  ASSERT_TRUE(gw.WaitForLog("ignored a retained write request", 5000)) << gw.Log();
  host.Publish(dcmd, "", "", "", true);  // clears it on the broker

  // NCMD Rebirth: NBIRTH (seq 0) and the device's birth again.
  host.Publish("spBv1.0/plant/NCMD/kiv1", Command([](Payload::Metric* m) {
                 m->set_name("Node Control/Rebirth");
                 m->set_datatype(kivgw::spb::Boolean);
                 m->set_boolean_value(true);
               }));
  // The device is born a second time although nothing about it has changed.
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), dbirth) == 2; }, 5000)) << gw.Log();
  std::vector<Sp> all = Decode(host.Messages());
  size_t births = 0;
  uint64_t levelAlias = 0, refusedAlias = 0;
  // Goes through both births and keeps the aliases of the later one, which are those in force when
  // they are used below.
  for (const Sp& m : all) {
    if (m.type == "NBIRTH") {
      ++births;
      EXPECT_EQ(m.payload.seq(), 0u);
      refusedAlias = Named(m.payload, "Gateway/Refused")->alias();
    }
    if (m.type == "DBIRTH") levelAlias = Named(m.payload, "level")->alias();
  }
  EXPECT_EQ(births, 2u) << Describe(all);

  // A write of a writable tag reaches the station once, and the next DDATA
  // has it; the outcome is told on the JSON mode's result topic.
  host.Publish(dcmd, setpoint(21.5));
  ASSERT_TRUE(host.WaitForMessage(
      "gw/a/2/setpoint/set/result", [](const json& j) { return j.value("ok", false); }, 5000))
      << gw.Log();
  // 21.5 divided by the scale of 0.5 is 43, which is 00 2B.
  EXPECT_EQ(a.station->GetVar(kSetItem)->value, (kivsim::Bytes{0x00, 0x2B}));
  // The setpoint is the only Double of the device. The level also stands at 21.5, but as a Float,
  // so it cannot be taken for the written value.
  const auto written = [&] {
    for (const Sp& m : Decode(host.Locked()))
      if (m.type == "DDATA")
        for (const auto& metric : m.payload.metrics())
          if (metric.has_double_value() && metric.double_value() == 21.5) return true;
    return false;
  };
  EXPECT_TRUE(host.WaitFor(written, 5000));
  // One write in all, so the retained command from before the start did not reach the station
  // either.
  EXPECT_EQ(writes, 1);

  // Refused without a job: a tag that is not writable (by alias), a value of
  // the wrong type, a value without one; an unknown metric is ignored.
  struct Case {
    // The topic on which the refusal is told and a piece of its text. A command that names the tag
    // by alias is still answered on the topic with the tag's name.
    std::string result, error;
    std::function<void(Payload::Metric*)> fill;
  } cases[] = {
      {"gw/a/2/level/set/result", "not writable",
       [&](Payload::Metric* m) {
         m->set_alias(levelAlias);
         m->set_float_value(3);
       }},
      {"gw/a/2/setpoint/set/result", "takes a number",
       [](Payload::Metric* m) {
         m->set_name("setpoint");
         m->set_datatype(kivgw::spb::Boolean);
         m->set_boolean_value(true);
       }},
      {"gw/a/2/setpoint/set/result", "not a whole number that fits int16",
       [](Payload::Metric* m) {
         m->set_name("setpoint");
         m->set_datatype(kivgw::spb::Double);
         m->set_double_value(21.25);
       }},
      {"gw/a/2/setpoint/set/result", "takes a number",
       [](Payload::Metric* m) {
         m->set_name("setpoint");
         m->set_is_null(true);
       }},
  };
  for (const auto& c : cases) {
    // Several cases share a result topic, so each waits for one message more than there were
    // before its command. Otherwise the answer to an earlier case could be taken for its own.
    const size_t before = Count(host.Messages(), c.result);
    host.Publish(dcmd, Command(c.fill));
    ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), c.result) > before; }, 5000))
        << c.error << gw.Log();
    const json j = json::parse(host.On(c.result).back().payload);
    EXPECT_EQ(j["ok"], false) << j;
    EXPECT_NE(j["error"]["text"].get<std::string>().find(c.error), std::string::npos) << j;
  }
  host.Publish(dcmd, Command([](Payload::Metric* m) {
                 m->set_name("nothing");
                 m->set_int_value(1);
               }));
  // The refusals are counted in the node's status.
  const auto counted = [&] {
    // The table above makes four refusals. NDATA carries the status by alias, hence the alias
    // taken from the NBIRTH.
    for (const Sp& m : Decode(host.Locked()))
      if (m.type == "NDATA")
        for (const auto& metric : m.payload.metrics())
          if (metric.alias() == refusedAlias && metric.long_value() == 4) return true;
    return false;
  };
  EXPECT_TRUE(host.WaitFor(counted, 5000)) << Describe(Decode(host.Messages()));
  // The count has not moved since the accepted write, and the value checked next is still the one
  // it left behind.
  EXPECT_EQ(writes, 1) << "the station saw a refused write";
  EXPECT_EQ(a.station->GetVar(kSetItem)->value, (kivsim::Bytes{0x00, 0x2B}));
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

// A station that stops answering is declared dead without touching the node: only the device's own
// messages are looked at, and they must be birth, death, birth.
TEST(GatewaySparkplug, AStationThatGoesAwayGetsADeathAndWhenBackABirth) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  Client host(broker.Port(), "host");
  ASSERT_TRUE(host.Connect({"spBv1.0/#"}));
  WriteText(dir + "/gw.toml",
            Head(broker.Port(), dir, 100, "change") + Line("a", a.path) + AllTags("a", 2));
  GatewayProcess gw(dir + "/gw.toml");
  const std::string dbirth = "spBv1.0/plant/DBIRTH/kiv1/a-2";
  const std::string ddeath = "spBv1.0/plant/DDEATH/kiv1/a-2";
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), dbirth) == 1; }, 10000)) << gw.Log();
  kivsim::Fault silent = kivsim::Fault::Of(kivsim::FaultKind::kNeverAnswer);
  // The fault ends by itself after three requests, so the station comes back without further
  // action by the test.
  silent.requests = 3;
  a.station->AddFault(silent);
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), dbirth) == 2; }, 15000))
      << Describe(Decode(host.Messages())) << gw.Log();
  // Data messages are left out, since their number depends on timing. What remains must be exactly
  // this sequence, which also rules out a second death.
  std::vector<std::string> order;
  for (const Sp& m : Decode(host.Messages()))
    if (m.device == "a-2" && m.type != "DDATA") order.push_back(m.type);
  EXPECT_EQ(order, (std::vector<std::string>{"DBIRTH", "DDEATH", "DBIRTH"}));
  EXPECT_EQ(Count(host.Messages(), ddeath), 1u);
  // Born again with the station's values.
  std::vector<Sp> all = Decode(host.Messages());
  // Searched from the end to get the birth after the death. The list has a name of its own because
  // the reference points into it.
  const Sp& again =
      *std::find_if(all.rbegin(), all.rend(), [](const Sp& m) { return m.type == "DBIRTH"; });
  EXPECT_EQ(Named(again.payload, "level")->float_value(), 21.5f) << Describe({again});
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

// Two reloads of different weight: a new tag leads to a rebirth on the existing connection, a
// changed broker setting to a new connection. The bdSeq tells the two apart.
TEST(GatewaySparkplug, AReloadBirthsTheNewMetricsAndANewConnectionHasTheNextBdSeq) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  Client host(broker.Port(), "host");
  ASSERT_TRUE(host.Connect({"spBv1.0/#"}));
  const std::string head = Head(broker.Port(), dir, 100, "change");
  // Kept apart from the text for the level tag, so the same file can be written without it first
  // and with it later.
  const std::string ms = Line("a", a.path) + Tag("ms", "a", 2, "03", "type = \"uint32\"\n");
  const std::string level = Tag("level", "a", 2, "05", "type = \"real32\"\n");
  WriteText(dir + "/gw.toml", head + ms);
  GatewayProcess gw(dir + "/gw.toml");
  const std::string nbirth = "spBv1.0/plant/NBIRTH/kiv1";
  const std::string dbirth = "spBv1.0/plant/DBIRTH/kiv1/a-2";
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), dbirth) == 1; }, 10000)) << gw.Log();
  // A new tag: born again on the same connection.
  WriteText(dir + "/gw.toml", head + ms + level);
  // SIGHUP makes the running process read the file again, which therefore has to be complete
  // before the signal.
  gw.Signal(SIGHUP);
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), dbirth) == 2; }, 10000)) << gw.Log();
  // Another broker setting: the old connection ends with its death, the new
  // one registers the next bdSeq.
  std::string other = head;
  // Inserted directly before the reconnect setting, so the new line falls inside the [broker]
  // table.
  other.replace(other.find("reconnect_min_s"), 0, "keepalive_s = 20\n");
  WriteText(dir + "/gw.toml", other + ms + level);
  gw.Signal(SIGHUP);
  // One NBIRTH from the start, one from the first reload and one from the new connection.
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), nbirth) == 3; }, 10000)) << gw.Log();
  std::vector<uint64_t> bdSeqs;  // of NBIRTH and NDEATH in order
  std::vector<std::string> types;
  bool levelBorn = false;
  for (const Sp& m : Decode(host.Messages())) {
    if (m.type == "NBIRTH" || m.type == "NDEATH") {
      types.push_back(m.type);
      bdSeqs.push_back(Named(m.payload, "bdSeq")->long_value());
    }
    // Overwritten by each DBIRTH, so in the end it speaks for the last one only. The first birth
    // had no level.
    if (m.type == "DBIRTH") levelBorn = Named(m.payload, "level") != nullptr;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"NBIRTH", "NBIRTH", "NDEATH", "NBIRTH"}))
      << Describe(Decode(host.Messages())) << gw.Log();
  ASSERT_EQ(bdSeqs.size(), 4u);
  // Numbers belong to connections and not to births: starting from 0, the four messages carry 0,
  // 0, 0 and 1.
  EXPECT_EQ(bdSeqs[1], bdSeqs[0]);
  EXPECT_EQ(bdSeqs[2], bdSeqs[0]);
  EXPECT_EQ(bdSeqs[3], (bdSeqs[0] + 1) % 256);
  EXPECT_TRUE(levelBorn);
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

// The samples of the counter tag in the order they came, after the births.
struct Sample {
  uint64_t time = 0;
  uint32_t value = 0;
  bool historical = false;
  size_t births = 0;  // NBIRTHs before it
};

// Follows the counter through all messages. The alias is taken anew from each DBIRTH, because data
// refers to the latest birth. Every DBIRTH passed in must have a metric named "ms", or the lookup
// has nothing to point to.
std::vector<Sample> CounterSamples(const std::vector<Sp>& all) {
  std::vector<Sample> out;
  size_t births = 0;
  uint64_t alias = 0;
  for (const Sp& m : all) {
    births += m.type == "NBIRTH";
    if (m.type == "DBIRTH") alias = Named(m.payload, "ms")->alias();
    if (m.type != "DDATA") continue;
    // One message can hold several samples of the same tag, so the loop goes on after a match.
    for (const auto& metric : m.payload.metrics())
      if (metric.alias() == alias)
        out.push_back({metric.timestamp(), metric.int_value(), metric.is_historical(), births});
  }
  return out;
}

// The counter makes loss visible: each sample has its own value and time, so a dropped, repeated
// or reordered one shows up as a hole or a step back. The host tells its state through retained
// messages, with growing timestamps of the test's own choosing.
TEST(GatewaySparkplug, WhileThePrimaryHostIsOfflineSamplesWaitAndComeAfterTheBirthsAsHistorical) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  Client host(broker.Port(), "scada");
  ASSERT_TRUE(host.Connect({"spBv1.0/plant/#"}));
  const std::string state = "spBv1.0/STATE/scada";
  const auto tell = [&](bool online, uint64_t ts) {
    host.Publish(state, json{{"online", online}, {"timestamp", ts}}.dump(), "", "", true);
  };
  // Retained and sent before the gateway starts, so the gateway finds the host online as soon as
  // it subscribes.
  tell(true, 1000);
  WriteText(dir + "/gw.toml",
            Head(broker.Port(), dir, 100, "every", "primary_host_id = \"scada\"\n") +
                Line("a", a.path) + Tag("ms", "a", 2, "03", "type = \"uint32\"\n"));
  GatewayProcess gw(dir + "/gw.toml");
  const std::string nbirth = "spBv1.0/plant/NBIRTH/kiv1";
  const std::string ddata = "spBv1.0/plant/DDATA/kiv1/a-2";
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), ddata) >= 5; }, 10000)) << gw.Log();

  // Offline for about 3 s: 30 samples at 100 ms, none of them sent meanwhile.
  tell(false, 2000);
  // The count of messages sent is taken only after the gateway has noticed the change. Before
  // that, samples may still go out live.
  ASSERT_TRUE(gw.WaitForLog("primary host scada: offline", 5000)) << gw.Log();
  const uint64_t offlineAt = kivgw::EpochMs(std::chrono::system_clock::now());
  const size_t sentBefore = Count(host.Messages(), ddata);
  // Counts the requests at the station, which shows that polling goes on while nothing is sent.
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 30, 10000));
  // Not one data message may have come in the time of those 30 requests.
  EXPECT_EQ(Count(host.Messages(), ddata), sentBefore);
  const uint64_t onlineAt = kivgw::EpochMs(std::chrono::system_clock::now());
  tell(true, 3000);
  ASSERT_TRUE(host.WaitFor([&] { return Count(host.Locked(), nbirth) == 2; }, 5000)) << gw.Log();
  // A STATE older than the last one is not taken: the node stays live.
  tell(false, 2500);
  // Ten more polls give the outdated STATE time to do harm if it had been accepted.
  const uint32_t now = a.station->RequestCount();
  ASSERT_TRUE(a.station->WaitForRequests(now + 10, 10000));
  // Waits for a sample that is live and was taken at least half a second after the return, so that
  // the backlog has been sent by then.
  ASSERT_TRUE(host.WaitFor(
      [&] {
        const auto s = CounterSamples(Decode(host.Locked()));
        return !s.empty() && !s.back().historical && s.back().time > onlineAt + 500;
      },
      5000))
      << Describe(Decode(host.Messages()));

  const std::vector<Sample> samples = CounterSamples(Decode(host.Messages()));
  size_t gap = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (i > 0) {
      // In order, and nothing lost: the counter and the stamps have no hole.
      EXPECT_GT(s.time, samples[i - 1].time) << i;
      EXPECT_GT(s.value, samples[i - 1].value) << i;
      // Samples are 100 ms apart. A second allows for a slow machine and still catches a run of
      // ten lost ones.
      EXPECT_LT(s.time - samples[i - 1].time, 1000u) << "a hole at " << i;
      // After the second births the historical ones come first.
      if (s.historical) {
        EXPECT_TRUE(samples[i - 1].historical || samples[i - 1].births == 1) << i;
      }
    }
    // The margin of 200 ms, two intervals, leaves out samples taken around the switch, which may
    // have been sent either way.
    if (s.time > offlineAt + 200 && s.time < onlineAt) {
      EXPECT_TRUE(s.historical) << "a sample of the gap sent live at " << i;
      EXPECT_EQ(s.births, 2u);
      ++gap;
    }
    if (s.births == 1) {
      EXPECT_FALSE(s.historical);
    }
  }
  // About 30 samples fall into the gap. Asking for 20 allows for the margin, but makes sure the
  // checks inside the loop were reached.
  EXPECT_GE(gap, 20u);
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

// Here the connection itself is lost. Polling goes on while the broker is down, the samples wait
// in the queue, and after the births of the new connection they arrive marked as historical.
TEST(GatewaySparkplug, WhileTheBrokerIsAwaySamplesAreKeptAndComeAfterTheRebirthAsHistorical) {
  const std::string dir = TestFolder();
  // A persistent consumer gets the QoS 0 messages of its time away.
  Broker broker(dir, "queue_qos0_messages true\n");
  SimStation a(2);
  // The last argument asks for a session that outlives the client. The second client below uses
  // the same id and so continues it.
  auto host = std::make_unique<Client>(broker.Port(), "historian", false);
  ASSERT_TRUE(host->Connect({"spBv1.0/plant/#"}));
  // The gateway tries again 3 s apart: the consumer is back on the restarted
  // broker before it, and sees its births live.
  std::string head = Head(broker.Port(), dir, 100, "every");
  const std::string quick = "reconnect_min_s = 1\nreconnect_max_s = 1";
  // Replaces the 1 s that Head() writes. With it the gateway could be back before the consumer is.
  head.replace(head.find(quick), quick.size(), "reconnect_min_s = 3\nreconnect_max_s = 3");
  WriteText(dir + "/gw.toml",
            head + Line("a", a.path) + Tag("ms", "a", 2, "03", "type = \"uint32\"\n"));
  GatewayProcess gw(dir + "/gw.toml");
  const std::string ddata = "spBv1.0/plant/DDATA/kiv1/a-2";
  ASSERT_TRUE(host->WaitFor([&] { return Count(host->Locked(), ddata) >= 5; }, 10000)) << gw.Log();
  // Copied out because the client and its list are destroyed on the next line. The messages of
  // both clients are joined later, so the search for holes runs across the outage.
  std::vector<kivtest::Received> seen = host->Messages();
  host.reset();
  broker.Stop();
  const uint64_t awayAt = kivgw::EpochMs(std::chrono::system_clock::now());
  // Some 20 polls at 100 ms, about two seconds, all of them without a broker.
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 20, 10000));
  const uint64_t restartAt = kivgw::EpochMs(std::chrono::system_clock::now());
  ASSERT_TRUE(broker.Start());
  host = std::make_unique<Client>(broker.Port(), "historian", false);
  ASSERT_TRUE(host->Connect({"spBv1.0/plant/#"}));
  // The first connection had bdSeq 0 in this fresh folder, so this line in the log can only come
  // from the second one.
  ASSERT_TRUE(gw.WaitForLog("births sent (bdSeq 1)", 10000)) << gw.Log();
  const uint64_t backAt = kivgw::EpochMs(std::chrono::system_clock::now());
  ASSERT_TRUE(host->WaitFor(
      [&] {
        // Looks only at what the new client has received. That includes a DBIRTH, from which the
        // alias is taken.
        const auto s = CounterSamples(Decode(host->Locked()));
        return !s.empty() && s.back().time > backAt + 500;
      },
      10000))
      << gw.Log();
  const auto later = host->Messages();
  seen.insert(seen.end(), later.begin(), later.end());
  const std::vector<Sp> all = Decode(seen);
  const std::vector<Sample> samples = CounterSamples(all);
  size_t away = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GT(samples[i].time, samples[i - 1].time) << i;
    EXPECT_LT(samples[i].time - samples[i - 1].time, 1000u) << "a hole at " << i;
    // As in the test before, samples around the start of the outage are left out, since they may
    // have been sent before it.
    if (samples[i].time > awayAt + 200 && samples[i].time < restartAt) {
      EXPECT_TRUE(samples[i].historical) << i;
      ++away;
    }
  }
  EXPECT_GE(away, 10u);
  // The new connection's births carry the next bdSeq.
  uint64_t last = 0;
  for (const Sp& m : all)
    if (m.type == "NBIRTH") last = Named(m.payload, "bdSeq")->long_value();
  // Checked in the messages themselves and not just in the log.
  EXPECT_EQ(last, 1u) << Describe(all) << gw.Log();
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

// No gateway runs here, only LoadConfig on files put together from pieces. Two cases are accepted
// and the others must each be refused with a message about the field concerned.
TEST(GatewaySparkplugPieces, CheckTellsWhatIsWrongWithTheSparkplugFields) {
  const std::string dir = TestFolder();
  const std::string line = "[[line]]\nname = \"a\"\nport = \"/dev/x\"\n";
  const std::string line2 = "[[line]]\nname = \"a-b\"\nport = \"/dev/y\"\n";
  const std::string tag = Tag("t", "a", 2, "03", "type = \"uint16\"\n");
  // Begins with the [broker] header and so closes the [gateway] table. The case's own gateway
  // lines have to stand before it.
  const std::string tail = "[broker]\n[queue]\npath = \"q.db\"\n";
  const std::string sp = "payload = \"sparkplug\"\ngroup_id = \"g\"\nedge_node_id = \"e\"\n";
  struct Case {
    std::string gateway, rest, error;  // error empty: good
  } cases[] = {
      {sp, line + tag, ""},
      {sp + "primary_host_id = \"scada\"\n", line + tag, ""},
      {"payload = \"protobuf\"\n", line + tag, "gateway.payload: \"protobuf\" is not"},
      {"payload = \"sparkplug\"\nedge_node_id = \"e\"\n", line + tag,
       "gateway.group_id: is missing"},
      {"payload = \"sparkplug\"\ngroup_id = \"g\"\nedge_node_id = \"e/1\"\n", line + tag,
       "gateway.edge_node_id: \"e/1\" is not a Sparkplug id"},
      {sp + "primary_host_id = \"#\"\n", line + tag, "gateway.primary_host_id"},
      {"group_id = \"g\"\n", line + tag, "gateway.group_id: is for payload = \"sparkplug\" only"},
      // a-b's station 2 is "a-b-2"; so is a's station with the id set to it.
      {sp,
       line + "stations = [{ address = 2, device_id = \"a-b-2\" }]\n" + line2 + tag +
           Tag("u", "a-b", 2, "03", "type = \"uint16\"\n"),
       "device \"a-b-2\" is both"},
      {sp, line + "stations = [{ address = 2, device_id = \"x+y\" }]\n" + tag,
       "stations[1].device_id: is not a Sparkplug id"},
  };
  for (const auto& c : cases) {
    WriteText(dir + "/gw.toml", "[gateway]\n" + c.gateway + tail + c.rest);
    kivgw::GatewayConfig config;
    std::vector<std::string> errors;
    const bool ok = kivgw::LoadConfig(dir + "/gw.toml", &config, &errors);
    std::string text;
    // All errors are joined, so the wanted text may be in any of them.
    for (const auto& e : errors) text += e + "\n";
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.gateway << text;
      // A good file must also switch the mode on, and not merely be accepted.
      EXPECT_TRUE(config.Sparkplug());
    } else {
      EXPECT_FALSE(ok) << c.gateway;
      EXPECT_NE(text.find(c.error), std::string::npos) << c.error << "\n" << text;
    }
  }
}

// Each value is put into a metric and read back as JSON. The rows sit on the limits of the types:
// -128 fits Int8 and 128 does not, 65535 fits UInt16 and -1 does not, and 1.5 is no UInt32 at all.
// The string "3" is not turned into a number.
TEST(GatewaySparkplugPieces, MetricValuesBothWaysByDatatype) {
  struct Case {
    uint32_t type;
    json value;
    bool null;  // does not fit: is_null
  } cases[] = {
      {kivgw::spb::Int8, -128, false},
      {kivgw::spb::Int8, 128, true},
      {kivgw::spb::Int16, -2, false},
      {kivgw::spb::Int32, -2147483648LL, false},
      {kivgw::spb::UInt16, 65535, false},
      {kivgw::spb::UInt16, -1, true},
      {kivgw::spb::UInt32, 4294967295LL, false},
      {kivgw::spb::UInt32, 1.5, true},
      {kivgw::spb::Int64, -5, false},
      {kivgw::spb::UInt64, 18446744073709551615ULL, false},
      {kivgw::spb::Double, 21.5, false},
      {kivgw::spb::Float, 0.25, false},
      {kivgw::spb::Boolean, true, false},
      {kivgw::spb::String, "ok", false},
      {kivgw::spb::Double, nullptr, true},
      {kivgw::spb::Int16, "3", true},
  };
  for (const auto& c : cases) {
    Payload::Metric m;
    kivgw::SetMetricValue(&m, c.type, c.value);
    EXPECT_EQ(m.is_null(), c.null) << c.type << " " << c.value;
    // The datatype is set also where the value does not fit, so a consumer still learns the type
    // of a null metric.
    EXPECT_EQ(m.datatype(), c.type);
    if (!c.null) {
      // Reading back needs the datatype as well as the field, since the integer fields of the
      // metric are unsigned and -2 would otherwise come out as a large positive number.
      EXPECT_EQ(kivgw::MetricValueJson(m), c.value) << c.type << " " << c.value;
    }
  }
}

}  // namespace
