// The gateway's pieces on their own: value types both ways, the configuration
// and its errors, the disk queue with its bound, the payloads and topics, the
// credentials file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "GatewayConfig.h"
#include "GatewayPayload.h"
#include "GatewayQueue.h"
#include "GatewaySystem.h"
#include "GatewayValueJson.h"

namespace {

using nlohmann::json;

// The process id keeps two runs of the test binary apart. Within one run the same name gives the
// same path, so a test that needs an empty start removes the file first.
std::string Temp(const std::string& name) {
  return ::testing::TempDir() + "kivgw-pieces-" + std::to_string(getpid()) + "-" + name;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the code
// under test reads the whole text. Earlier content of the file is replaced.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Any name but "auto" has to parse. A misspelled one fails the calling test, but does not stop it.
kivtools::ValueType Type(const char* name) {
  kivtools::ValueType type;  // "auto" is what a tag without a type has
  if (std::string(name) != "auto") {
    EXPECT_TRUE(kivtools::ParseValueType(name, &type)) << name;
  }
  return type;
}

// Multi-byte values are read with the high byte first and the scale is applied after the sign: FF
// FD is -3 as an int16, and times 0.5 it is -1.5. No bytes, or a real that JSON cannot express,
// give null.
TEST(GatewayValueJson, TheValuePublishedForTheBytesRead) {
  struct Case {
    const char* type;
    // Decides the value where the tag has no type: the two "auto" rows differ in it, 3 giving a
    // boolean and 5 a signed number, so that FF becomes -1.
    uint8_t transportSize;
    double scale;
    std::vector<uint8_t> bytes;
    json value;
  } cases[] = {
      {"uint16", 4, 1, {0x12, 0x34}, 0x1234},
      {"int16", 5, 1, {0xFF, 0xFE}, -2},
      {"int16", 5, 0.5, {0xFF, 0xFD}, -1.5},
      {"int16", 5, 0.5, {0xFF, 0xFE}, -1},  // a whole number stays one
      {"real32", 7, 1, {0x41, 0xAC, 0x00, 0x00}, 21.5},
      {"bit", 3, 1, {0x01}, true},
      {"auto", 3, 1, {0x00}, false},
      {"auto", 5, 1, {0xFF}, -1},
      {"text", 9, 1, {'O', 'N'}, "ON"},
      {"hex", 4, 1, {0x00, 0xAB}, "00AB"},
      {"uint16", 4, 1, {}, nullptr},
      {"real32", 7, 1, {0x7F, 0xC0, 0x00, 0x00}, nullptr},  // NaN: the raw bytes tell it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivgw::ValueJson(Type(c.type), c.transportSize, c.bytes, c.scale), c.value) << c.type;
  }
}

// The opposite direction divides by the scale before it encodes: 21.5 / 0.5 is 43, sent as 00 2B,
// while 21.25 / 0.5 is 42.5 and is refused instead of rounded.
TEST(GatewayValueJson, TheValueAskedForIsCheckedAgainstTheTagsType) {
  struct Case {
    const char* type;
    double scale;
    json value;
    std::vector<uint8_t> bytes;  // empty: refused
    // A piece of the message that a refusal must contain. Rows that succeed leave it empty and it
    // is not looked at for them.
    const char* why;
  } cases[] = {
      {"uint16", 1, 4660, {0x12, 0x34}, ""},
      {"int16", 1, -2, {0xFF, 0xFE}, ""},
      {"int16", 0.5, 21.5, {0x00, 0x2B}, ""},
      {"int16", 0.5, 21.25, {}, "not a whole number that fits int16; send {\"value\": -42}"},
      {"int16", 1, 32768, {}, "fits int16"},
      {"uint8", 1, -1, {}, "fits uint8"},
      {"uint16", 1, "12", {}, "takes a number"},
      {"uint16", 1, nullptr, {}, "takes a number"},
      {"uint64", 1, 18446744073709551615u, {}, "fits uint64"},  // 2^64 once a double
      {"real32", 1, 21.5, {0x41, 0xAC, 0x00, 0x00}, ""},
      {"real32", 1, 1e300, {}, "does not fit real32"},
      {"real32", 1, true, {}, "takes a number"},
      {"bit", 1, true, {0x01}, ""},
      {"bit", 1, 0, {0x00}, ""},
      {"bit", 1, 2, {}, "no bit"},
      {"text", 1, "ON", {'O', 'N'}, ""},
      {"text", 1, 5, {}, "takes a string"},
      {"hex", 1, "4/00 2A", {0x00, 0x2A}, ""},
      {"auto", 1, 5, {}, "has no type"},
  };
  for (const auto& c : cases) {
    kivtools::EncodedValue encoded;
    std::string why;
    const bool ok = kivgw::EncodeJson(Type(c.type), c.value, c.scale, &encoded, &why);
    // The expected outcome comes from the bytes alone, so a row cannot ask for a success that
    // encodes to nothing.
    EXPECT_EQ(ok, !c.bytes.empty()) << c.type << " " << c.value << ": " << why;
    if (ok) {
      EXPECT_EQ(encoded.bytes, c.bytes) << c.type << " " << c.value;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.type << " " << c.value << ": " << why;
    }
  }
}

const char* const kGood = R"([gateway]
prefix = "plant/hall1"
interval_ms = 500
[broker]
host = "127.0.0.1"
port = 1883
[queue]
path = "/tmp/q.db"
[[line]]
name = "l1"
port = "/dev/ttyUSB0"
stations = [{ address = 2, name = "boiler" }]
[[group]]
name = "slow"
interval_ms = 5000
publish = "change+heartbeat"
heartbeat_s = 30
tags = ["b"]
[[tag]]
name = "a"
station = 2
item = "10 08 00 03 00 00 00 00 00 00"
type = "real32"
unit = "C"
[[tag]]
name = "b"
station = 2
item = "10080004000000000000"
type = "int16"
writable = true
)";

TEST(GatewayConfig, AGoodFileGivesLinesGroupsAndItems) {
  const std::string path = Temp("good.toml");
  WriteText(path, kGood);
  kivgw::GatewayConfig config;
  std::vector<std::string> errors;
  // The message is only built when the assertion fails, so errors[0] is not touched on success. It
  // does count on a failed load leaving at least one error.
  ASSERT_TRUE(kivgw::LoadConfig(path, &config, &errors)) << errors[0];
  EXPECT_EQ(config.prefix, "plant/hall1");
  // The file sets no client id, so this one is made from the prefix.
  EXPECT_EQ(config.broker.clientId, "kiv-gateway-plant/hall1");
  ASSERT_EQ(config.items.size(), 2u);
  EXPECT_EQ(config.items[0].line, "l1");  // the only line
  EXPECT_EQ(config.items[0].type.kind, kivtools::ValueKind::kReal);
  // Group 0 holds the tags that no [[group]] lists and takes its interval from [gateway]. The
  // groups written in the file follow it, so "slow" is group 1.
  EXPECT_EQ(config.items[0].group, 0u);
  EXPECT_EQ(config.groups[0].intervalMs, 500);
  EXPECT_EQ(config.items[1].group, 1u);
  EXPECT_EQ(config.groups[1].mode, kivgw::PublishMode::kChangeHeartbeat);
  EXPECT_TRUE(config.items[1].writable);
  EXPECT_FALSE(config.items[0].writable);  // writes are off unless an item says so
  // Station 2 has a name in the line's table. Station 3 has none, and its address as text stands
  // in.
  EXPECT_EQ(config.StationName(config.lines[0], 2), "boiler");
  EXPECT_EQ(config.StationName(config.lines[0], 3), "3");
}

TEST(GatewayConfig, EachErrorNamesTheLineAndTheField) {
  struct Case {
    // Only the first occurrence is replaced. "interval_ms = 500" also matches the start of the
    // group's 5000, but the one in [gateway] comes earlier.
    std::string from, to;  // replaced in the good file
    std::string error;     // ":LINE: FIELD: what"
  } cases[] = {
      {"port = 1883", "port = 70000", ":6:8: broker.port: 70000 is outside 1..65535"},
      {"port = 1883", "port = \"1883\"", ":6:8: broker.port: is not an integer"},
      {"port = 1883", "port = 1883\npassword = \"x\"",
       ":7:12: broker.password: credentials are read only"},
      {"host = \"127.0.0.1\"", "hots = \"x\"", ":5:8: broker.hots: unknown field"},
      {"port = \"/dev/ttyUSB0\"", "port = \"/dev/ttyUSB0\"\nbaud = 1200",
       ":12:8: line[1].baud: 1200 is not 9600"},
      {"name = \"l1\"", "name = \"l/1\"", ":10:8: line[1].name: \"l/1\" is not a topic level"},
      {"publish = \"change+heartbeat\"", "publish = \"sometimes\"", ":16:11: group[1].publish:"},
      {"type = \"real32\"", "type = \"float\"", ":23:8: tag[1].type: \"float\" is no type"},
      {"item = \"10080004000000000000\"", "item = \"10 08 00\"", ":28:8: tag[2].item:"},
      {"station = 2\nitem = \"10 08", "item = \"10 08", ":19:1: tag[1].station: is missing"},
      {"type = \"int16\"", "unit = \"x\"",
       ":25:1: tag[2].type: is missing: a writable tag needs its type"},
      {"tags = [\"b\"]", "tags = [\"c\"]", ":18:9: group[1].tags: no [[tag]] is named \"c\""},
      {"prefix = \"plant/hall1\"", "prefix = \"plant/#\"", ":2:10: gateway.prefix:"},
      {"[queue]\npath = \"/tmp/q.db\"", "", "queue: is missing"},
      {"interval_ms = 500", "interval_ms = 500\n[gateway.x]",
       ":4:"},  // a syntax error: the table again
  };
  for (const auto& c : cases) {
    std::string text = kGood;
    const size_t at = text.find(c.from);
    // Stops the test when an edit of kGood has removed the text a case wants to replace. Without
    // it the case would run on an unchanged file or throw in replace().
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    const std::string path = Temp("bad.toml");
    WriteText(path, text);
    kivgw::GatewayConfig config;
    std::vector<std::string> errors;
    ASSERT_FALSE(kivgw::LoadConfig(path, &config, &errors)) << c.to;
    ASSERT_FALSE(errors.empty());
    bool found = false;
    // One edit may lead to several errors, so the wanted one can be at any place in the list.
    for (const auto& e : errors) found = found || e.find(c.error) != std::string::npos;
    EXPECT_TRUE(found) << "wanted \"" << c.error << "\", got \"" << errors[0] << "\"";
    // An error has to stay a single line, also where its text comes from a syntax error.
    EXPECT_EQ(errors[0].find('\n'), std::string::npos) << errors[0];
  }
}

// The steps build on each other through one file: numbers 1 to 3 are appended, 1 is removed, a
// second queue finds 2 and 3 and goes on with 4, and a small bound then forces drops. The inner
// blocks end before the next Open, so the file is never held by two queues here.
TEST(GatewayQueue, KeepsOrderAndSequenceAcrossReopeningAndDropsTheOldestPastItsBound) {
  const std::string path = Temp("queue.db");
  // A file left under this name would continue its own numbering, and the checks below count from
  // 1.
  std::remove(path.c_str());
  // The payload is a function because the sequence number is not known until the queue assigns it
  // in Append.
  const auto message = [](const std::string& topic) {
    kivgw::NewMessage m;
    m.topic = topic;
    m.payload = [](uint64_t seq) { return "{\"seq\":" + std::to_string(seq) + "}"; };
    return m;
  };
  std::string error;
  {
    auto q = kivgw::DiskQueue::Open(path, 1 << 20, 0, &error);
    ASSERT_TRUE(q) << error;
    ASSERT_TRUE(q->Append({message("a"), message("b"), message("c")}, &error)) << error;
    // Asks for messages numbered above 0, two at most, without waiting. Taking does not remove:
    // number 2 is handed out here and is found again after the reopening.
    auto taken = q->Take(0, 2, std::chrono::milliseconds(0));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].seq, 1u);
    EXPECT_EQ(taken[0].payload, "{\"seq\":1}");
    EXPECT_EQ(taken[1].topic, "b");
    q->Remove({1});
    EXPECT_EQ(q->Count(), 2u);
  }
  {
    // What was not removed is there after a restart; numbers go on.
    auto q = kivgw::DiskQueue::Open(path, 1 << 20, 0, &error);
    ASSERT_TRUE(q) << error;
    auto taken = q->Take(0, 10, std::chrono::milliseconds(0));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].seq, 2u);
    ASSERT_TRUE(q->Append({message("d")}, &error));
    // The last number before the reopening was 3, so numbering is kept in the file and does not
    // restart with the process.
    EXPECT_EQ(q->LastSeq(), 4u);
    q->Remove({2, 3, 4});
    EXPECT_EQ(q->Count(), 0u);
    EXPECT_EQ(q->Bytes(), 0u);
    // A bound of 100 bytes holds 9 messages of 10 bytes (topic 1, payload 9 or 10).
    q->SetBound(100, 0);
    // These get the numbers 5 to 24. From 10 on, a message counts 11 bytes, 1 for the topic and 10
    // for the payload, so nine of them make 99 and still fit in 100.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q->Append({message("x")}, &error));
    EXPECT_LE(q->Bytes(), 100u);
    // Nothing was dropped under the larger bound, so each of the 20 is either still there or
    // counted as dropped.
    EXPECT_EQ(q->Dropped() + q->Count(), 20u);
    auto left = q->Take(4, 100, std::chrono::milliseconds(0));
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back().seq, 24u);  // the newest are kept
    // The numbers left have no hole: with nine messages left, the first would be 24 - 9 + 1 = 16.
    EXPECT_EQ(left.front().seq, 24u - left.size() + 1);
  }
  auto q = kivgw::DiskQueue::Open(path, 100, 0, &error);
  EXPECT_GT(q->Dropped(), 0u) << "the dropped count lives in the file";
  // A Take that waits is woken by an append (the number taken before it).
  const uint64_t last = q->LastSeq();
  std::thread later([&] {
    std::string e;
    q->Append({message("y")}, &e);
  });
  // Either order of the two threads works. If the append comes first, its number is already above
  // last and there is nothing to wait for. The five seconds only limit how long a failure takes.
  auto taken = q->Take(last, 1, std::chrono::seconds(5));
  // Joined before the check, since a std::thread destroyed while joinable ends the whole process.
  later.join();
  EXPECT_FALSE(taken.empty());
}

// Nine messages of 10 bytes fill 90 of the 100 and are all marked in flight. The next two bring
// the total to 112, yet nothing may go: the nine are being sent and the two are the new sample.
TEST(GatewayQueue, TheBoundDropsTheOldestNotInFlightAndNeverTheNewest) {
  const std::string path = Temp("bound.db");
  std::remove(path.c_str());
  const auto message = [](const std::string& topic) {
    kivgw::NewMessage m;
    m.topic = topic;
    m.payload = [](uint64_t seq) { return "{\"seq\":" + std::to_string(seq) + "}"; };
    return m;
  };
  std::string error;
  auto q = kivgw::DiskQueue::Open(path, 100, 0, &error);
  ASSERT_TRUE(q) << error;
  // A drain: every message older than the new sample is in flight.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(q->Append({message("x")}, &error));
  const auto taken = q->Take(0, 100, std::chrono::milliseconds(0));
  ASSERT_EQ(taken.size(), 9u);
  std::vector<uint64_t> seqs;
  for (const auto& m : taken) seqs.push_back(m.seq);
  q->SetInFlight(seqs, true);
  ASSERT_TRUE(q->Append({message("x"), message("y")}, &error));
  EXPECT_EQ(q->Dropped(), 0u) << "the new sample was dropped";
  // The bound gives way here, which shows that it is not a hard limit while messages are in
  // flight.
  EXPECT_EQ(q->Count(), 11u);
  // Once some are answered and the rest is the queue's again, the oldest go.
  q->Remove({1, 2});
  // The empty list leaves no message in flight, so the older ones can be dropped again.
  q->ClearInFlight({});
  // Numbers 3 to 11 are 92 bytes and this one, number 12, adds 11. That is 103, so at least number
  // 3 has to go.
  ASSERT_TRUE(q->Append({message("z")}, &error));
  EXPECT_LE(q->Bytes(), 100u);
  const auto left = q->Take(0, 100, std::chrono::milliseconds(0));
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back().seq, 12u);
  EXPECT_EQ(left.front().seq, 12u - left.size() + 1) << "not the oldest dropped";
  // Ten messages were there after the last append: the eleven, less the two removed, plus "z".
  EXPECT_EQ(q->Dropped(), 10u - left.size());
  // Those of one topic, leaving out what is in flight.
  q->SetInFlight({left.back().seq}, true);
  // "z" is the newest message and was just marked, so its topic has nothing to give, while "y" is
  // unmarked and is found.
  EXPECT_TRUE(q->TakeTopic("z", 0, 100, 10).empty());
  EXPECT_EQ(q->TakeTopic("y", 0, 100, 10).size(), 1u);
  EXPECT_TRUE(q->Health().empty());
  EXPECT_EQ(q->Failures(), 0u);
}

TEST(GatewayPayload, TopicsTimesAndPayloads) {
  using namespace std::chrono;
  const auto t = kivgw::WallClock::time_point(milliseconds(1798900200123));  // 2027-01-02
  EXPECT_EQ(kivgw::IsoUtc(t), "2027-01-02T14:30:00.123Z");
  // A leap day in a century year, which has one only because 2000 is divisible by 400.
  EXPECT_EQ(kivgw::IsoUtc(kivgw::WallClock::time_point(milliseconds(951782400000))),
            "2000-02-29T00:00:00.000Z");
  std::string line, station, name;
  EXPECT_TRUE(kivgw::ParseSetTopic("p/q", "p/q/l1/2/temp/set", &line, &station, &name));
  EXPECT_EQ(line + "|" + station + "|" + name, "l1|2|temp");
  // In turn: no "set" at the end, a level too many, a prefix that matches as text but not as whole
  // levels, a level too few, and another prefix.
  for (const char* other : {"p/q/l1/2/temp", "p/q/l1/2/temp/set/result", "p/qx/l1/2/t/set",
                            "p/q/l1/temp/set", "x/q/l1/2/temp/set"})
    EXPECT_FALSE(kivgw::ParseSetTopic("p/q", other, &line, &station, &name)) << other;
  // Topics a response may go to: each level a topic level, no leading '$'.
  for (const char* good : {"reply", "reply/me", "a b/c-d"})
    EXPECT_TRUE(kivgw::TopicNameOk(good)) << good;
  for (const char* bad : {"", "reply//x", "reply/", "/reply", "$SYS/x", "reply/+", "reply/#",
                          "reply/\x01", "reply/\x7f"})
    EXPECT_FALSE(kivgw::TopicNameOk(bad)) << bad;

  kivgw::ItemReading good;
  good.value = 21.5;
  good.raw = {0x41, 0xAC, 0, 0};
  good.time = t;
  // The whole text can be compared because the JSON object keeps its keys sorted. The sequence
  // number is added by ItemPayload, while the unit comes in with the reading.
  EXPECT_EQ(
      kivgw::ItemPayload(kivgw::ReadingJson(good, "C"), 7),
      R"({"quality":"good","raw":"41 AC 00 00","seq":7,"time":"2027-01-02T14:30:00.123Z","unit":"C","value":21.5})");
  kivgw::ItemReading bad;
  bad.good = false;
  bad.failure = {3, 260, "TIMEOUT: no answer"};
  bad.time = t;
  // The failed reading is parsed instead of compared as text. It keeps value and raw as null,
  // reports the failure as an object in place of "good", and leaves out a unit that is empty.
  const json j = json::parse(kivgw::ItemPayload(kivgw::ReadingJson(bad, ""), 8));
  EXPECT_TRUE(j["value"].is_null());
  EXPECT_TRUE(j["raw"].is_null());
  EXPECT_EQ(j["quality"], json({{"class", 3}, {"code", 260}, {"text", "TIMEOUT: no answer"}}));
  EXPECT_FALSE(j.contains("unit"));
}

// The modes are set with chmod after writing, since the mode of a new file depends on the umask.
// The first line of the file is the user, the second the password.
TEST(GatewaySystem, ACredentialsFileOthersCanReadIsRefusedWithoutItsContent) {
  const std::string path = Temp("credentials");
  WriteText(path, "gateway\ns3cret-word\n");
  std::string user, password, error;
  chmod(path.c_str(), 0644);
  EXPECT_FALSE(kivgw::ReadCredentials(path, &user, &password, &error));
  EXPECT_NE(error.find("mode 0644"), std::string::npos) << error;
  // The error may give the path and the mode, but must not carry any of the file's text into a
  // log.
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
  chmod(path.c_str(), 0620);
  // Here others have no rights at all, but the group may write, and that is refused too. Read
  // access for the group, 0640, is accepted.
  EXPECT_FALSE(kivgw::ReadCredentials(path, &user, &password, &error));
  chmod(path.c_str(), 0640);
  ASSERT_TRUE(kivgw::ReadCredentials(path, &user, &password, &error)) << error;
  EXPECT_EQ(user, "gateway");
  EXPECT_EQ(password, "s3cret-word");
  EXPECT_FALSE(kivgw::ReadCredentials(path + ".none", &user, &password, &error));
}

}  // namespace
