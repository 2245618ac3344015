// kiv-gateway end to end: simulated stations on pseudo-terminals in this
// process, the gateway as a child process, a real mosquitto on a loopback
// port, and MQTT clients that subscribe and write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "GatewayQueue.h"
#include "MqttTestRig.h"
#include "Station.h"

namespace {

using kivtest::Broker;
using kivtest::Client;
using kivtest::GatewayProcess;
using kivtest::Received;
using kivtest::TestFolder;
using kivtest::WriteText;
using nlohmann::json;

const kivsim::Bytes kMsItem = {0x10, 0x08, 0x00, 0x03, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kRampItem = {0x10, 0x08, 0x00, 0x04, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kLevelItem = {0x10, 0x08, 0x00, 0x05, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kSetItem = {0x10, 0x08, 0x00, 0x06, 0, 0, 0, 0, 0, 0};

// A station on a pseudo-terminal with a counter of milliseconds (4 bytes),
// a ramp (2 bytes), a real 21.5 and a 16-bit setpoint 100.
struct SimStation {
  explicit SimStation(uint8_t address) {
    kivsim::Station::Options options;
    options.address = address;
    station = std::make_unique<kivsim::Station>(options);
    path = station->OpenPty();
    station->SetVarFunction(kMsItem, "counter(0,1,1)/4");
    station->SetVarFunction(kRampItem, "ramp(0,1000,10)");
    station->SetVar(kLevelItem, {0x41, 0xAC, 0x00, 0x00}, 7);
    station->SetVar(kSetItem, {0x00, 0x64});
    station->Start();
  }
  std::unique_ptr<kivsim::Station> station;
  std::string path;
};

// Tag names are unique in a file: the tags of a second station get a suffix.
std::string Items(const std::string& line, int station, bool writable = false,
                  const std::string& suffix = "") {
  const std::string head = "\nline = \"" + line + "\"\nstation = " + std::to_string(station);
  return "[[tag]]\nname = \"ms" + suffix + "\"" + head +
         "\nitem = \"10 08 00 03 00 00 00 00 00 00\"\ntype = \"uint32\"\nunit = \"ms\"\n"
         "[[tag]]\nname = \"ramp" +
         suffix + "\"" + head +
         "\nitem = \"10 08 00 04 00 00 00 00 00 00\"\ntype = \"uint16\"\n"
         "[[tag]]\nname = \"level" +
         suffix + "\"" + head +
         "\nitem = \"10 08 00 05 00 00 00 00 00 00\"\ntype = \"real32\"\nunit = \"m\"\n"
         "[[tag]]\nname = \"setpoint" +
         suffix + "\"" + head +
         "\nitem = \"10 08 00 06 00 00 00 00 00 00\"\ntype = \"int16\"\nscale = 0.5\n" +
         (writable ? "writable = true\n" : "");
}

std::string Line(const std::string& name, const std::string& port,
                 const std::string& stations = "") {
  return "[[line]]\nname = \"" + name + "\"\nport = \"" + port + "\"\ntimeout_ms = 300\n" +
         (stations.empty() ? "" : "stations = " + stations + "\n");
}

std::string Head(const std::string& prefix, int port, const std::string& queue,
                 const std::string& publish = "every", int intervalMs = 200,
                 const std::string& broker = "", const std::string& queueExtra = "") {
  return "[gateway]\nprefix = \"" + prefix + "\"\ninterval_ms = " + std::to_string(intervalMs) +
         "\npublish = \"" + publish + "\"\n[broker]\nport = " + std::to_string(port) +
         "\nreconnect_min_s = 1\nreconnect_max_s = 1\n" + broker + "[queue]\npath = \"" + queue +
         "\"\n" + queueExtra;
}

std::string Describe(const std::vector<Received>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.topic + " " + m.payload + "\n";
  return out;
}

double Millis(const json& payload) {
  // "2027-01-02T14:30:00.123Z": the seconds of the day are enough here.
  const std::string t = payload["time"].get<std::string>();
  return ((std::stoi(t.substr(11, 2)) * 60 + std::stoi(t.substr(14, 2))) * 60 +
          std::stoi(t.substr(17, 2))) *
             1000.0 +
         std::stoi(t.substr(20, 3));
}

// The wall clock as Millis counts it (UTC milliseconds of the day).
double NowMillis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ms % 86400000);
}

bool Online(const json& j) {
  return j.is_object() && j.value("status", "") == "online";
}

TEST(GatewayBroker, ValuesArriveAtTheIntervalWithTopicsPayloadsAndRetainedLastValues) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2), b(5);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/#"}));
  WriteText(dir + "/gw.toml", Head("gw", broker.Port(), dir + "/q.db") +
                                  Line("a", a.path, "[{ address = 2, name = \"boiler\" }]") +
                                  Line("b", b.path) + Items("a", 2) + Items("b", 5, false, "-b"));
  GatewayProcess gw(dir + "/gw.toml");
  const std::vector<std::string> topics = {"gw/a/boiler/ms",    "gw/a/boiler/ramp",
                                           "gw/a/boiler/level", "gw/b/5/ms-b",
                                           "gw/b/5/ramp-b",     "gw/b/5/level-b"};
  ASSERT_TRUE(sub.WaitFor(
      [&] {
        for (const auto& t : topics)
          if (sub.CountLocked(t) < 6) return false;
        return true;
      },
      15000))
      << Describe(sub.Messages()) << gw.Log();

  uint64_t lastSeq = 0;
  for (const auto& m : sub.Messages()) {
    if (m.topic.find("/status") != std::string::npos) continue;
    const json j = m.Json();
    ASSERT_TRUE(j.is_object()) << m.payload;
    EXPECT_EQ(j["quality"], "good") << m.topic << " " << m.payload;
    EXPECT_GT(j["seq"].get<uint64_t>(), lastSeq) << "sequence out of order: " << m.payload;
    lastSeq = j["seq"].get<uint64_t>();
    EXPECT_EQ(j["time"].get<std::string>().size(), 24u) << m.payload;
    EXPECT_EQ(j["time"].get<std::string>().back(), 'Z');
  }
  for (const auto& t : topics) {
    const auto on = sub.On(t);
    const json first = on.front().Json();
    if (t.find("level") != std::string::npos) {
      EXPECT_EQ(first["value"], 21.5) << t;
      EXPECT_EQ(first["raw"], "41 AC 00 00");
      EXPECT_EQ(first["unit"], "m");
    }
    if (t.find("/ms") != std::string::npos) {
      EXPECT_EQ(first["unit"], "ms");
      EXPECT_EQ(first["raw"].get<std::string>().size(), 11u);  // four bytes
      // At the interval: the station's own clock and the stamps step by about 200 ms.
      std::vector<double> steps, stamps;
      for (size_t i = 1; i < on.size(); ++i) {
        steps.push_back(on[i].Json()["value"].get<double>() -
                        on[i - 1].Json()["value"].get<double>());
        stamps.push_back(Millis(on[i].Json()) - Millis(on[i - 1].Json()));
      }
      std::sort(steps.begin(), steps.end());
      std::sort(stamps.begin(), stamps.end());
      EXPECT_NEAR(steps[steps.size() / 2], 200, 40) << Describe(on);
      EXPECT_NEAR(stamps[stamps.size() / 2], 200, 60) << Describe(on);
    }
    for (const auto& m : on) EXPECT_FALSE(m.retained) << "a live message comes unretained";
  }
  EXPECT_TRUE(sub.WaitForMessage("gw/status", Online, 1000));
  EXPECT_TRUE(sub.WaitForMessage("gw/a/status", Online, 1000));
  EXPECT_TRUE(sub.WaitForMessage("gw/b/status", Online, 1000));

  // A new subscriber gets the last value of every item at once, retained.
  Client late(broker.Port(), "late");
  ASSERT_TRUE(late.Connect({"gw/#"}));
  ASSERT_TRUE(late.WaitFor([&] { return late.Locked().size() >= topics.size() + 3; }, 3000));
  std::set<std::string> retained;
  for (const auto& m : late.Messages())
    if (m.retained) retained.insert(m.topic);
  for (const auto& t : topics) EXPECT_EQ(retained.count(t), 1u) << t;
  EXPECT_EQ(retained.count("gw/status"), 1u);
  EXPECT_EQ(retained.count("gw/a/status"), 1u);

  const auto stopped = gw.Stop();
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/status",
      [](const json& j) {
        return j.value("status", "") == "offline" && j.value("reason", "") == "stopped";
      },
      3000));
  // One line per event, no terminal codes.
  EXPECT_EQ(stopped.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(stopped.err.find('\r'), std::string::npos);
}

TEST(GatewayBroker, ASilentStationGivesBadQualityWithCodeAndTextThenGoodAgain) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/a/2/level"}));
  WriteText(dir + "/gw.toml", Head("gw", broker.Port(), dir + "/q.db", "change", 100) +
                                  Line("a", a.path) + Items("a", 2));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/a/2/level", [](const json& j) { return j["quality"] == "good"; }, 10000))
      << gw.Log();
  kivsim::Fault silent = kivsim::Fault::Of(kivsim::FaultKind::kNeverAnswer);
  silent.requests = 3;
  a.station->AddFault(silent);
  ASSERT_TRUE(sub.WaitFor([&] { return sub.CountLocked("gw/a/2/level") >= 3; }, 15000))
      << Describe(sub.Messages()) << gw.Log();
  const auto on = sub.On("gw/a/2/level");
  // On change: good, bad once (the failure does not change while it lasts), good.
  ASSERT_EQ(on.size(), 3u) << Describe(on);
  const json bad = on[1].Json();
  ASSERT_TRUE(bad["quality"].is_object()) << bad;
  EXPECT_GT(bad["quality"]["class"].get<int>(), 0);
  EXPECT_GT(bad["quality"]["code"].get<int>(), 0);
  EXPECT_FALSE(bad["quality"]["text"].get<std::string>().empty());
  EXPECT_TRUE(bad["value"].is_null());
  EXPECT_EQ(on[2].Json()["quality"], "good");
  EXPECT_EQ(on[2].Json()["value"], 21.5);
}

TEST(GatewayBroker, WritesOnlyOfWritableItemsWithTheRightTypeReachTheStation) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  std::atomic<int> writes{0};
  a.station->SetAppHook([&](const kivsim::Request& r) -> std::optional<kivsim::Answer> {
    if (!r.params.empty() && r.params[0] == 0x05) ++writes;
    return std::nullopt;
  });
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/#", "reply/#"}));
  // setpoint is writable; level is not.
  std::string config = Head("gw", broker.Port(), dir + "/q.db", "change", 100) + Line("a", a.path) +
                       Items("a", 2, true);
  WriteText(dir + "/gw.toml", config);
  // A retained request, left on the broker before the gateway started: the
  // gateway's subscription brings it, and it is not carried out.
  sub.Publish("gw/a/2/setpoint/set", "{\"value\": 7}", "", "", true);
  ASSERT_TRUE(sub.WaitFor([&] { return sub.CountLocked("gw/a/2/setpoint/set") == 1; }, 5000));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/a/2/setpoint", [](const json& j) { return j["value"] == 50.0; }, 10000))
      << gw.Log();
  ASSERT_TRUE(gw.WaitForLog("ignored a retained write request", 5000)) << gw.Log();
  sub.Publish("gw/a/2/setpoint/set", "", "", "", true);  // clears it on the broker

  // MQTT 5: the outcome on the response topic with the correlation data.
  sub.Publish("gw/a/2/setpoint/set", "{\"value\": 21.5}", "reply/me", "req-1");
  ASSERT_TRUE(sub.WaitForMessage(
      "reply/me", [](const json& j) { return j.is_object(); }, 5000))
      << Describe(sub.Messages()) << gw.Log();
  const Received reply = sub.On("reply/me").front();
  EXPECT_EQ(reply.correlation, "req-1");
  EXPECT_EQ(reply.Json()["ok"], true) << reply.payload;
  EXPECT_EQ(a.station->GetVar(kSetItem)->value, (kivsim::Bytes{0x00, 0x2B}));  // 21.5 / 0.5
  // Read back by the next sample.
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/a/2/setpoint", [](const json& j) { return j["value"] == 21.5; }, 5000));
  EXPECT_EQ(writes, 1);

  // Refused without a job: a non-writable item, wrong types, out of range,
  // not JSON; answered on the documented result topic.
  struct Case {
    std::string topic, payload, error;
  } cases[] = {
      {"gw/a/2/level/set", "{\"value\": 3}", "not writable"},
      {"gw/a/2/setpoint/set", "{\"value\": \"high\"}", "takes a number"},
      {"gw/a/2/setpoint/set", "{\"value\": 21.25}", "not a whole number that fits int16"},
      {"gw/a/2/setpoint/set", "{\"value\": 100000}", "not a whole number that fits int16"},
      {"gw/a/2/setpoint/set", "{\"value\": true}", "takes a number"},
      {"gw/a/2/setpoint/set", "twenty", "not JSON"},
      {"gw/a/2/level/set", "twenty", "not writable"},
  };
  for (const auto& c : cases) {
    const std::string result = c.topic + "/result";
    const size_t before = sub.On(result).size();
    sub.Publish(c.topic, c.payload);
    ASSERT_TRUE(sub.WaitFor([&] { return sub.CountLocked(result) > before; }, 5000)) << c.payload;
    const json j = sub.On(result).back().Json();
    EXPECT_EQ(j["ok"], false) << c.payload;
    EXPECT_NE(j["error"]["text"].get<std::string>().find(c.error), std::string::npos) << j;
  }
  // Ignored and counted: an unknown item (and the retained request, and its
  // clearing with an empty payload).
  sub.Publish("gw/a/2/nothing/set", "{\"value\": 1}");
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/status",
      [](const json& j) { return j.value("ignored", 0) == 3 && j.value("refused", 0) == 7; }, 5000))
      << Describe(sub.On("gw/status"));
  EXPECT_EQ(writes, 1) << "the station saw a refused write";
  EXPECT_EQ(a.station->GetVar(kSetItem)->value, (kivsim::Bytes{0x00, 0x2B}));
  // A response topic inside the gateway's own topics is not taken.
  sub.Publish("gw/a/2/setpoint/set", "{\"value\": 5}", "gw/a/2/level", "x");
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/a/2/setpoint/set/result", [](const json& j) { return j["value"] == 5; }, 5000));
  for (const auto& m : sub.On("gw/a/2/level")) EXPECT_TRUE(m.Json().contains("seq")) << m.payload;
  // Nor one with an empty level or a control character.
  for (const std::string& bad : {std::string("reply//x"), std::string("reply/\x01")}) {
    const size_t before = sub.On("gw/a/2/setpoint/set/result").size();
    sub.Publish("gw/a/2/setpoint/set", "{\"value\": 6}", bad, "y");
    EXPECT_TRUE(
        sub.WaitFor([&] { return sub.CountLocked("gw/a/2/setpoint/set/result") > before; }, 5000))
        << bad << "\n"
        << Describe(sub.Messages());
  }
}

// The live messages of a topic (a subscription brings the retained last value
// once more; a consumer tells it by the flag, or by its sequence number).
std::vector<json> Samples(Client& sub, const std::string& topic) {
  std::vector<json> out;
  for (const auto& m : sub.On(topic))
    if (!m.retained) out.push_back(m.Json());
  return out;
}

TEST(GatewayBroker, WhileTheBrokerIsAwaySamplesAreQueuedAndDeliveredInOrderAfterwards) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  auto sub = std::make_unique<Client>(broker.Port(), "persistent", false);
  ASSERT_TRUE(sub->Connect({"gw/a/2/ms", "gw/status"}));
  WriteText(dir + "/gw.toml", Head("gw", broker.Port(), dir + "/q.db", "every", 100) +
                                  Line("a", a.path) + Items("a", 2));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub->WaitFor([&] { return sub->CountLocked("gw/a/2/ms") >= 3; }, 10000)) << gw.Log();
  sub.reset();  // its session stays on the broker

  // A 2 s outage: about 20 samples made while nothing can take them.
  broker.Stop();
  const uint32_t before = a.station->RequestCount();
  ASSERT_TRUE(a.station->WaitForRequests(before + 20, 10000));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(gw.WaitForLog("connected to broker", 10000));
  // The outage is told with the queue's size; every line is the program's.
  const std::string log = gw.Log();
  EXPECT_NE(log.find("connection lost: "), std::string::npos) << log;
  EXPECT_NE(log.find(" messages queued; next attempt in 1 s"), std::string::npos) << log;
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    EXPECT_EQ(log.compare(at, 13, "kiv-gateway: "), 0) << log.substr(at, 80);
    if (log.find('\n', at) == std::string::npos) break;
  }
  sub = std::make_unique<Client>(broker.Port(), "persistent", false);
  ASSERT_TRUE(sub->Connect({"gw/a/2/ms", "gw/status"}));
  const uint32_t after = a.station->RequestCount();
  ASSERT_TRUE(a.station->WaitForRequests(after + 8, 10000));  // two more samples of four items
  ASSERT_TRUE(sub->WaitFor([&] { return sub->CountLocked("gw/a/2/ms") >= 22; }, 10000))
      << Describe(sub->Messages());
  // QoS 1 may deliver a message twice: the one in flight when the broker went
  // away is sent again. The copy is the same payload with the same sequence
  // number, and a consumer drops it by that number.
  std::vector<json> samples;
  size_t copies = 0;
  for (const json& j : Samples(*sub, "gw/a/2/ms")) {
    if (!samples.empty() && j["seq"] == samples.back()["seq"]) {
      EXPECT_EQ(j, samples.back());
      ++copies;
      continue;
    }
    samples.push_back(j);
  }
  EXPECT_LE(copies, 2u);
  // In order, each with its own time: the stamps cover the outage.
  for (size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GT(samples[i]["seq"].get<uint64_t>(), samples[i - 1]["seq"].get<uint64_t>());
    EXPECT_GE(Millis(samples[i]), Millis(samples[i - 1]));
  }
  double longest = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    longest = std::max(longest, Millis(samples[i]) - Millis(samples[i - 1]));
  // A late sample may skip a slot; the outage's 2 s would show as a gap.
  EXPECT_LT(longest, 1000) << "a gap in the samples: " << Describe(sub->Messages());
  // Sequence numbers count every message of the gateway: four items per sample.
  for (size_t i = 1; i < samples.size(); ++i)
    EXPECT_EQ(samples[i]["seq"].get<uint64_t>() - samples[i - 1]["seq"].get<uint64_t>(), 4u)
        << Describe(sub->Messages());
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

TEST(GatewayBroker, PastTheQueuesBoundTheOldestAreDroppedAndTheCountIsPublished) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/status"}));
  WriteText(dir + "/gw.toml",
            Head("gw", broker.Port(), dir + "/q.db", "every", 50, "", "max_bytes = 2048\n") +
                Line("a", a.path) + Items("a", 2));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage("gw/status", Online, 10000)) << gw.Log();
  broker.Stop();
  // About 130 bytes a message: 2 KiB hold some 15; a second brings 80.
  const uint32_t before = a.station->RequestCount();
  ASSERT_TRUE(a.station->WaitForRequests(before + 20, 10000));
  ASSERT_TRUE(broker.Start());
  Client again(broker.Port(), "again");
  ASSERT_TRUE(again.Connect({"gw/status", "gw/a/2/ms"}));
  ASSERT_TRUE(again.WaitForMessage(
      "gw/status", [](const json& j) { return Online(j) && j.value("dropped", 0) > 0; }, 10000))
      << Describe(again.Messages()) << gw.Log();
  EXPECT_TRUE(gw.WaitForLog("dropped past its bound", 3000)) << gw.Log();
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

TEST(GatewayBroker,
     AKilledGatewayIsOfflineThroughItsWillAndAStoppedOrKilledOneDeliversItsQueueNextTime) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/status", "gw/a/2/ms"}));
  WriteText(dir + "/gw.toml", Head("gw", broker.Port(), dir + "/q.db", "every", 100) +
                                  Line("a", a.path) + Items("a", 2));
  auto gw = std::make_unique<GatewayProcess>(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage("gw/status", Online, 10000)) << gw->Log();
  gw->Kill();
  // The broker sends the will when the keepalive lapses or the socket closes.
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/status",
      [](const json& j) {
        return j.value("status", "") == "offline" && j.value("reason", "") == "connection lost";
      },
      5000))
      << Describe(sub.Messages());

  // Stopped, and then killed, while the broker is away: what they queued is
  // on disk. SIGTERM does not wait for a broker that is not there.
  broker.Stop();
  gw = std::make_unique<GatewayProcess>(dir + "/gw.toml");
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 12, 10000));
  const auto stopped = gw->Stop(3000);
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("messages kept in " + dir + "/q.db for the next start"),
            std::string::npos)
      << stopped.err;
  gw = std::make_unique<GatewayProcess>(dir + "/gw.toml");
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 12, 10000));
  const double killedAt = NowMillis();
  gw->Kill();
  ASSERT_TRUE(broker.Start());
  Client after(broker.Port(), "after");
  ASSERT_TRUE(after.Connect({"gw/a/2/ms"}));
  gw = std::make_unique<GatewayProcess>(dir + "/gw.toml");
  ASSERT_TRUE(gw->WaitForLog("from before are delivered first", 5000)) << gw->Log();
  // Until a new sample came: in order, every old one is there by then (the
  // retained copy the subscription brought does not count).
  ASSERT_TRUE(after.WaitFor(
      [&] {
        for (const auto& m : after.Locked())
          if (m.topic == "gw/a/2/ms" && !m.retained && Millis(m.Json()) > killedAt) return true;
        return false;
      },
      10000))
      << gw->Log();
  std::vector<Received> samples;
  for (const auto& m : after.On("gw/a/2/ms"))
    if (!m.retained) samples.push_back(m);
  // The first ones delivered were sampled by the stopped and the killed
  // gateway: about 6 of them, older than the kill, in order, before the new ones.
  size_t old = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (Millis(samples[i].Json()) < killedAt) {
      EXPECT_EQ(old, i) << "an old sample after a new one: " << Describe(samples);
      ++old;
    }
    if (i > 0) {
      EXPECT_GT(samples[i].Json()["seq"].get<uint64_t>(),
                samples[i - 1].Json()["seq"].get<uint64_t>());
    }
  }
  EXPECT_GE(old, 4u) << Describe(samples);
  EXPECT_EQ(gw->Stop().exitStatus, 0);
}

// The samples of one topic in the order they came, the copies left out (a
// copy repeats the message right before it on the topic).
std::vector<json> Unique(Client& sub, const std::string& topic, size_t* copies = nullptr) {
  std::vector<json> out;
  for (const json& j : Samples(sub, topic)) {
    if (!out.empty() && j["seq"] == out.back()["seq"]) {
      if (copies != nullptr) ++*copies;
      continue;
    }
    out.push_back(j);
  }
  return out;
}

TEST(GatewayDelivery, ATopicTheBrokerRefusesIsHeldWhileOthersFlowAndArrivesOnceAllowed) {
  const std::string dir = TestFolder();
  const std::string acl = dir + "/acl";
  WriteText(acl, "topic readwrite #\ntopic deny gw/a/2/level\n");
  // A bound on the broker's queues: with none (0) mosquitto 2.0 drops the
  // connection after each refusal, before its PUBACK is out.
  Broker broker(dir, "acl_file " + acl + "\nmax_queued_messages 1000\n");
  SimStation a(2);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/#"}));
  WriteText(dir + "/gw.toml", Head("gw", broker.Port(), dir + "/q.db", "every", 100) +
                                  Line("a", a.path) + Items("a", 2));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(gw.WaitForLog("the broker refused", 10000)) << gw.Log();
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/status",
      [](const json& j) {
        return j.value("status", "") == "degraded" && j.value("broker_refused", 0) > 0;
      },
      5000))
      << Describe(sub.On("gw/status"));
  // The other topics go on meanwhile, at their rate.
  const size_t before = sub.On("gw/a/2/ms").size();
  ASSERT_TRUE(sub.WaitFor([&] { return sub.CountLocked("gw/a/2/ms") >= before + 15; }, 5000))
      << gw.Log();
  EXPECT_TRUE(sub.On("gw/a/2/level").empty());
  WriteText(acl, "topic readwrite #\n");
  broker.Reload();
  const size_t allowedAt = sub.On("gw/a/2/ms").size();
  ASSERT_TRUE(sub.WaitFor(
      [&] {
        return sub.CountLocked("gw/a/2/ms") >= allowedAt + 10 &&
               sub.CountLocked("gw/a/2/level") >= allowedAt + 5;
      },
      15000))
      << gw.Log();
  const auto stopped = gw.Stop();
  EXPECT_EQ(stopped.exitStatus, 0);
  // Every sample's level arrived (seq = the sample's ms + 2), in order, and
  // the connection held throughout.
  const std::vector<json> ms = Unique(sub, "gw/a/2/ms"), level = Unique(sub, "gw/a/2/level");
  std::set<uint64_t> levels;
  for (size_t i = 0; i < level.size(); ++i) {
    levels.insert(level[i]["seq"].get<uint64_t>());
    if (i > 0) {
      EXPECT_GT(level[i]["seq"], level[i - 1]["seq"]) << Describe(sub.Messages());
    }
  }
  const uint64_t lastLevel = level.back()["seq"].get<uint64_t>();
  for (const json& m : ms) {
    const uint64_t seq = m["seq"].get<uint64_t>();
    if (seq + 2 <= lastLevel) {
      EXPECT_EQ(levels.count(seq + 2), 1u) << "level of sample " << seq;
    }
  }
  size_t connects = 0;
  for (size_t at = 0; (at = stopped.err.find("connected to broker", at)) != std::string::npos; ++at)
    ++connects;
  broker.Stop();
  EXPECT_EQ(connects, 1u) << stopped.err << broker.Log();
}

TEST(GatewayDelivery, AQueueOnAFullFileSystemIsCountedAndItsSamplesArePublishedAllTheSame) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  kivtest::RunTool({"/bin/mkdir", "-p", dir + "/small"});
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/a/2/ms", "gw/status"}));
  WriteText(dir + "/gw.toml", Head("gw", broker.Port(), dir + "/small/q.db", "every", 50) +
                                  Line("a", a.path) + Items("a", 2));
  // The queue on a file system of 256 KiB of its own (a mount namespace),
  // nearly full before the gateway starts.
  GatewayProcess gw(dir + "/gw.toml",
                    "exec unshare -r -m sh -c 'mount -t tmpfs -o size=256k none " + dir +
                        "/small && head -c 200000 /dev/zero > " + dir +
                        "/small/filler && exec \"$@\"' sh \"$@\"");
  ASSERT_TRUE(gw.WaitForLog("database or disk is full", 20000)) << gw.Log();
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/status",
      [](const json& j) {
        return j.value("status", "") == "degraded" && j.value("queue_failures", 0) > 0 &&
               j.value("reason", "").find("q.db") != std::string::npos;
      },
      10000))
      << Describe(sub.On("gw/status")) << gw.Log();
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 40, 10000));
  const auto stopped = gw.Stop();
  // Once per episode, with the file's name.
  size_t told = 0;
  for (size_t at = 0; (at = stopped.err.find("database or disk is full", at)) != std::string::npos;
       ++at)
    ++told;
  EXPECT_LE(told, 3u) << stopped.err;
  EXPECT_NE(stopped.err.find(dir + "/small/q.db"), std::string::npos) << stopped.err;
  // No sample lost: four sequence numbers a sample, none missing.
  const std::vector<json> samples = Unique(sub, "gw/a/2/ms");
  ASSERT_GT(samples.size(), 40u) << stopped.err;
  for (size_t i = 1; i < samples.size(); ++i)
    EXPECT_EQ(samples[i]["seq"].get<uint64_t>() - samples[i - 1]["seq"].get<uint64_t>(), 4u)
        << "after " << samples[i - 1] << "\n"
        << stopped.err;
}

}  // namespace

namespace {

// openssl, at test time: a CA, a server certificate for 127.0.0.1 signed by
// it, a client certificate signed by it, and a second CA that signed nothing.
bool MakeCertificates(const std::string& dir, std::string* log) {
  const std::string ec = "ec -pkeyopt ec_paramgen_curve:prime256v1";
  const std::vector<std::string> steps = {
      "openssl req -x509 -newkey " + ec +
          " -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=kivtest-ca",
      "openssl req -x509 -newkey " + ec +
          " -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other-ca",
      "openssl req -newkey " + ec +
          " -nodes -keyout server.key -out server.csr -subj /CN=localhost",
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext",
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
      "-days 2 -extfile san.ext",
      "openssl req -newkey " + ec + " -nodes -keyout client.key -out client.csr -subj /CN=gateway",
      "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt "
      "-days 2",
      "chmod 644 server.key",  // the broker reads it as whoever runs the test
  };
  for (const auto& step : steps) {
    const auto r =
        kivtest::RunTool({"/bin/sh", "-c", "cd '" + dir + "' && " + step + " 2>&1"}, 20000);
    *log += step + "\n" + r.out;
    if (r.exitStatus != 0) return false;
  }
  return true;
}

std::string TlsListener(int port, const std::string& dir, bool requireCertificate) {
  return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + dir + "/ca.crt\ncertfile " +
         dir + "/server.crt\nkeyfile " + dir + "/server.key\nrequire_certificate " +
         (requireCertificate ? "true" : "false") + "\n";
}

}  // namespace

TEST(GatewayBroker, TlsWithAndWithoutAClientCertificateAndAWrongCaRefusedClearly) {
  const std::string dir = TestFolder();
  std::string log;
  ASSERT_TRUE(MakeCertificates(dir, &log)) << log;
  const int serverOnly = kivtest::FreePort(), mutual = kivtest::FreePort();
  Broker broker(dir, TlsListener(serverOnly, dir, false) + TlsListener(mutual, dir, true));
  ASSERT_TRUE(broker.Running());
  Client sub(broker.Port(), "sub");  // on the plain listener
  ASSERT_TRUE(sub.Connect({"+/status"}));
  const auto config = [&](const std::string& prefix, int port, const std::string& tls) {
    const std::string path = dir + "/" + prefix + ".toml";
    WriteText(path, Head(prefix, port, dir + "/" + prefix + ".db", "every", 200, tls) +
                        Line("a", dir + "/no-such-device") + Items("a", 2));
    return path;
  };
  GatewayProcess serverAuth(config("t1", serverOnly, "ca_file = \"" + dir + "/ca.crt\"\n"));
  GatewayProcess clientAuth(config("t2", mutual,
                                   "ca_file = \"" + dir + "/ca.crt\"\ncert_file = \"" + dir +
                                       "/client.crt\"\nkey_file = \"" + dir + "/client.key\"\n"));
  GatewayProcess wrongCa(config("t3", serverOnly, "ca_file = \"" + dir + "/other.crt\"\n"));
  EXPECT_TRUE(sub.WaitForMessage("t1/status", Online, 10000)) << serverAuth.Log();
  EXPECT_TRUE(sub.WaitForMessage("t2/status", Online, 10000)) << clientAuth.Log();
  EXPECT_TRUE(serverAuth.WaitForLog(
      "connected to broker 127.0.0.1:" + std::to_string(serverOnly) + " (TLS)", 1000));
  EXPECT_TRUE(wrongCa.WaitForLog("not trusted by ca_file " + dir + "/other.crt", 10000))
      << wrongCa.Log();
  EXPECT_TRUE(sub.On("t3/status").empty());
}

TEST(GatewayBroker, TwoGatewaysWithTheirOwnPrefixesShareOneBroker) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2), b(2);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"#"}));
  WriteText(dir + "/one.toml", Head("site/one", broker.Port(), dir + "/one.db", "change", 100) +
                                   Line("a", a.path) + Items("a", 2, true));
  // The second speaks MQTT 3.1.1: its write outcomes go to .../set/result.
  WriteText(dir + "/two.toml", Head("site/two", broker.Port(), dir + "/two.db", "change", 100,
                                    "protocol = \"3.1.1\"\n") +
                                   Line("a", b.path) + Items("a", 2, true));
  GatewayProcess one(dir + "/one.toml"), two(dir + "/two.toml");
  ASSERT_TRUE(sub.WaitForMessage(
      "site/one/a/2/setpoint", [](const json& j) { return j["value"] == 50.0; }, 10000))
      << one.Log() << two.Log() << Describe(sub.Messages());
  ASSERT_TRUE(sub.WaitForMessage(
      "site/two/a/2/setpoint", [](const json& j) { return j["value"] == 50.0; }, 10000))
      << one.Log() << two.Log() << Describe(sub.Messages());
  // A write to one reaches its own station only.
  sub.Publish("site/two/a/2/setpoint/set", "{\"value\": 3}", "reply/two", "c");
  ASSERT_TRUE(sub.WaitForMessage(
      "site/two/a/2/setpoint/set/result", [](const json& j) { return j["ok"] == true; }, 5000));
  ASSERT_TRUE(sub.WaitForMessage(
      "site/two/a/2/setpoint", [](const json& j) { return j["value"] == 3.0; }, 5000));
  EXPECT_EQ(b.station->GetVar(kSetItem)->value, (kivsim::Bytes{0x00, 0x06}));
  EXPECT_EQ(a.station->GetVar(kSetItem)->value, (kivsim::Bytes{0x00, 0x64}));
  // One stopping leaves the other online.
  one.Kill();
  ASSERT_TRUE(sub.WaitForMessage(
      "site/one/status", [](const json& j) { return !Online(j); }, 5000));
  for (const auto& m : sub.On("site/two/status")) EXPECT_TRUE(Online(m.Json())) << m.payload;
  EXPECT_EQ(two.Stop().exitStatus, 0);
}

TEST(GatewayBroker, SighupReloadsTheConfigurationAndKeepsTheQueue) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  SimStation a(2);
  auto sub = std::make_unique<Client>(broker.Port(), "persistent", false);
  ASSERT_TRUE(sub->Connect({"gw/#"}));
  std::string items = Items("a", 2);
  const std::string config =
      Head("gw", broker.Port(), dir + "/q.db", "every", 100) + Line("a", a.path);
  // Without setpoint at first.
  WriteText(dir + "/gw.toml", config + items.substr(0, items.find("[[tag]]\nname = \"setpoint\"")));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub->WaitFor([&] { return sub->CountLocked("gw/a/2/ms") >= 2; }, 10000)) << gw.Log();
  sub.reset();
  broker.Stop();
  const double away = NowMillis();
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 10, 10000));
  // A broken file is refused and the gateway goes on as before.
  WriteText(dir + "/gw.toml", config + items + "[[tag]]\nname = 5\n");
  gw.Signal(SIGHUP);
  ASSERT_TRUE(gw.WaitForLog("keeps running as before", 5000)) << gw.Log();
  WriteText(dir + "/gw.toml", config + items);
  gw.Signal(SIGHUP);
  ASSERT_TRUE(gw.WaitForLog("reloading", 5000)) << gw.Log();
  const double reloaded = NowMillis();
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 10, 10000));
  const double back = NowMillis();
  ASSERT_TRUE(broker.Start());
  sub = std::make_unique<Client>(broker.Port(), "persistent", false);
  ASSERT_TRUE(sub->Connect({"gw/#"}));
  ASSERT_TRUE(sub->WaitForMessage(
      "gw/a/2/setpoint", [](const json& j) { return j.contains("seq"); }, 10000))
      << gw.Log();
  // Samples queued while the broker was away, before the reload and after
  // it, all arrived.
  size_t before = 0, after = 0;
  const bool arrived = sub->WaitFor(
      [&] {
        before = after = 0;
        for (const auto& m : sub->Locked()) {
          if (m.topic != "gw/a/2/ms" || m.retained) continue;
          const double t = Millis(m.Json());
          before += t > away && t < reloaded;
          after += t > reloaded && t < back;
        }
        return before >= 2 && after >= 2;
      },
      10000);
  EXPECT_TRUE(arrived) << before << " before, " << after << " after the reload\n"
                       << Describe(sub->Messages());
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

TEST(GatewayProgram, CheckNamesLineAndFieldAndExitStatusesTellWhatIsWrong) {
  const std::string dir = TestFolder();
  WriteText(dir + "/bad.toml",
            Head("gw", 1883, dir + "/q.db") + Line("a", "/dev/x") +
                "[[tag]]\nname = \"t\"\nstation = 2\nitem = \"10 08\"\ntype = \"int16\"\n");
  auto r = kivtest::RunTool({KIV_TOOL_PATH, "gateway", "--check", dir + "/bad.toml"});
  EXPECT_EQ(r.exitStatus, 3) << r.err;
  EXPECT_NE(r.err.find(dir + "/bad.toml:18:8: tag[1].item:"), std::string::npos) << r.err;
  // Three mistakes of the tag file in one run: a bad type, a line that does
  // not exist, a string for a number.
  WriteText(
      dir + "/three.toml",
      Head("gw", 1883, dir + "/q.db") + Line("a", "/dev/x") +
          "[[tag]]\nname = \"t\"\nstation = 2\nitem = \"10 08 00 01 00 00 00 00 00 00\"\n"
          "type = \"float\"\n"
          "[[tag]]\nname = \"u\"\nstation = 2\nitem = \"10 08 00 01 00 00 00 00 00 00\"\n"
          "line = \"nowhere\"\n"
          "[[tag]]\nname = \"v\"\nstation = \"2\"\nitem = \"10 08 00 01 00 00 00 00 00 00\"\n");
  r = kivtest::RunTool({KIV_TOOL_PATH, "gateway", "--check", dir + "/three.toml"});
  EXPECT_EQ(r.exitStatus, 3) << r.err;
  for (const char* field : {"tag[1].type:", "tag[2].line:", "tag[3].station:"}) {
    EXPECT_NE(r.err.find(field), std::string::npos) << field << "\n" << r.err;
  }
  WriteText(dir + "/good.toml",
            Head("gw", 1883, dir + "/q.db") + Line("a", "/dev/x") + Items("a", 2));
  r = kivtest::RunTool({KIV_TOOL_PATH, "gateway", "--check", dir + "/good.toml"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("good: lines 1, tags 4 (0 writable)"), std::string::npos) << r.out;
  // Credentials that others can read stop it before it connects.
  WriteText(dir + "/credentials", "user\npassword\n");
  chmod((dir + "/credentials").c_str(), 0644);
  WriteText(dir + "/open.toml", Head("gw", 1883, dir + "/q.db", "every", 200,
                                     "credentials = \"" + dir + "/credentials\"\n") +
                                    Line("a", "/dev/x") + Items("a", 2));
  r = kivtest::RunTool({KIV_GATEWAY_PATH, dir + "/open.toml"});
  EXPECT_EQ(r.exitStatus, 4) << r.err;
  EXPECT_NE(r.err.find("mode 0644"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("password"), std::string::npos) << r.err;
  r = kivtest::RunTool({KIV_GATEWAY_PATH});
  EXPECT_EQ(r.exitStatus, 2) << r.err;
}

TEST(GatewayProgram, AQueueFileWithADamagedInnerPageIsRefusedWithItsName) {
  const std::string dir = TestFolder();
  const std::string queue = dir + "/q.db";
  {
    std::string error;
    auto q = kivgw::DiskQueue::Open(queue, 64 << 20, 0, &error);
    ASSERT_TRUE(q) << error;
    std::vector<kivgw::NewMessage> many;
    for (int i = 0; i < 2000; ++i) {
      kivgw::NewMessage m;
      m.topic = "gw/a/2/t" + std::to_string(i % 7);
      m.payload = [](uint64_t seq) { return std::string(60, 'x') + std::to_string(seq); };
      many.push_back(std::move(m));
    }
    ASSERT_TRUE(q->Append(std::move(many), &error)) << error;
  }
  // Page 5 of 4096 bytes, well inside the table: garbage over it.
  {
    std::fstream f(queue, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4 * 4096);
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  WriteText(dir + "/gw.toml", Head("gw", 1883, queue) + Line("a", "/dev/x") + Items("a", 2));
  const auto r = kivtest::RunTool({KIV_GATEWAY_PATH, dir + "/gw.toml"}, 10000);
  EXPECT_EQ(r.exitStatus, 5) << r.err;
  EXPECT_NE(r.err.find("queue " + queue + ": the file is damaged"), std::string::npos) << r.err;
}
