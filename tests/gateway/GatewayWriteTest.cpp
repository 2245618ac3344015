// kiv-gateway's write requests, reloads and log against a real mosquitto:
// retained requests, writes caught by a reload, a reload the gateway refuses,
// the log of a line that cannot be opened, and many lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>

#include <deque>

#include "MqttTestRig.h"
#include "SimListener.h"
#include "Station.h"

namespace {

using kivtest::Broker;
using kivtest::Client;
using kivtest::GatewayProcess;
using kivtest::Received;
using kivtest::TestFolder;
using kivtest::WriteText;
using nlohmann::json;

// These keys address the station's variables directly. They differ only in the fourth byte, 0x06
// for the setpoint and 0x07 for the spare.
const kivsim::Bytes kSetItem = {0x10, 0x08, 0x00, 0x06, 0, 0, 0, 0, 0, 0};
const kivsim::Bytes kSpareItem = {0x10, 0x08, 0x00, 0x07, 0, 0, 0, 0, 0, 0};

// A station with two 16-bit variables, setpoint (100) and spare (200), that
// counts the write requests it gets; `writeDelayMs` holds each write's answer
// back, so that writes queue up on the line.
struct WriteStation {
  // The variables and the hook are in place before Start(), so the first read already finds 100
  // and 200 and no write goes uncounted. OpenPty() yields the path that a test puts into the
  // line's port.
  explicit WriteStation(uint8_t address, int writeDelayMs = 0) {
    kivsim::Station::Options options;
    options.address = address;
    station = std::make_unique<kivsim::Station>(options);
    path = station->OpenPty();
    // Values are stored high byte first: 0x00 0x64 is 100, and 0x00 0xC8 below is 200.
    station->SetVar(kSetItem, {0x00, 0x64});
    station->SetVar(kSpareItem, {0x00, 0xC8});
    // The hook keeps a pointer to this object, so a WriteStation has to stay where it was built.
    // Its atomic members already rule out copying and moving.
    station->SetAppHook(
        [this, writeDelayMs](const kivsim::Request& r) -> std::optional<kivsim::Answer> {
          // Returning nullopt leaves the request to the station itself. Reads therefore work as
          // usual whatever writeDelayMs and noResult say.
          if (r.params.empty() || r.params[0] != 0x05) return std::nullopt;
          // Counted before the delay, so a test that waits for a count knows that a write has
          // begun, not that it has been answered.
          ++writes;
          if (writeDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(writeDelayMs));
          // This answer ends after its two leading bytes and carries no result for the item that
          // was written.
          if (noResult) {
            kivsim::Answer a;
            a.params = {0x05, 0x01};
            return a;
          }
          return std::nullopt;
        });
    station->Start();
  }
  // Joins the two bytes high byte first, so 0x00 0x2A gives 42. The item must already have been
  // set with at least two bytes, as nothing is checked here.
  uint16_t Value(const kivsim::Bytes& item) const {
    const auto v = station->GetVar(item)->value;
    return static_cast<uint16_t>(v[0] << 8 | v[1]);
  }
  std::unique_ptr<kivsim::Station> station;
  std::string path;
  // Changed or read in the station's hook while the test body uses them too, hence atomic.
  std::atomic<int> writes{0};
  std::atomic<bool> noResult{false};
};

// The parts go into the TOML unescaped, so they must not hold quotes or backslashes. The line,
// station and name also form the topic: "a", 2 and "setpoint" are published under gw/a/2/setpoint.
// A tag that is not writable leaves the key out instead of setting it to false.
std::string Tag(const std::string& name, const std::string& line, int station,
                const std::string& item, bool writable) {
  return "[[tag]]\nname = \"" + name + "\"\nline = \"" + line +
         "\"\nstation = " + std::to_string(station) + "\nitem = \"" + item +
         "\"\ntype = \"int16\"\n" + (writable ? "writable = true\n" : "");
}
// The configuration's spelling of kSetItem, as kSpareText is of kSpareItem. Each pair must change
// together, or the gateway would address a variable the test does not look at.
const std::string kSetText = "10 08 00 06 00 00 00 00 00 00";
const std::string kSpareText = "10 08 00 07 00 00 00 00 00 00";

// The optional texts land inside the [broker] table, so each must bring its own line end. The text
// closes with [queue], after which Line() and Tag() can append their tables. The queue file lies
// in the test's own folder.
std::string Head(int port, const std::string& dir, const std::string& broker = "",
                 const std::string& protocol = "") {
  return "[gateway]\nprefix = \"gw\"\ninterval_ms = 100\npublish = \"change\"\n[broker]\nport = " +
         std::to_string(port) + "\nreconnect_min_s = 1\nreconnect_max_s = 1\n" + protocol + broker +
         "[queue]\npath = \"" + dir + "/q.db\"\n";
}

// The slow round trip test works out its expected minimum from these 300 ms, so a change here has
// to be carried over there.
std::string Line(const std::string& name, const std::string& port) {
  return "[[line]]\nname = \"" + name + "\"\nport = \"" + port + "\"\ntimeout_ms = 300\n";
}

std::string Describe(const std::vector<Received>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.topic + " " + m.payload + "\n";
  return out;
}

// The object check comes first because value() throws on any other kind of JSON. Such a payload
// simply counts as not online.
bool Online(const json& j) {
  return j.is_object() && j.value("status", "") == "online";
}

// A write of `value` to the setpoint with a response topic; waits for its answer.
json WriteAndWait(Client& sub, const std::string& correlation, int value) {
  sub.Publish("gw/a/2/setpoint/set", "{\"value\": " + std::to_string(value) + "}", "reply/w",
              correlation);
  json answer;
  sub.WaitFor(
      [&] {
        for (const auto& m : sub.Locked())
          if (m.topic == "reply/w" && m.correlation == correlation) answer = m.Json();
        return !answer.is_null();
      },
      5000);
  return answer;
}

// The proof is indirect: the log tells that the retained request was dropped, and a later live
// write shows that the station has seen just one write.
TEST(GatewayWrite, ARetainedRequestIsIgnoredWhenItArrivesLiveOnMqtt5) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  WriteStation a(2);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/#", "reply/#"}));
  WriteText(dir + "/gw.toml",
            Head(broker.Port(), dir) + Line("a", a.path) + Tag("setpoint", "a", 2, kSetText, true));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage("gw/status", Online, 10000)) << gw.Log();
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/a/2/setpoint", [](const json& j) { return j["value"] == 100; }, 10000));
  // Published retained while the gateway is subscribed: a broker forwards it
  // to a subscriber that was there before with the flag cleared, unless the
  // subscription asked for "retain as published".
  sub.Publish("gw/a/2/setpoint/set", "{\"value\": 7}", "", "", true);
  ASSERT_TRUE(gw.WaitForLog("ignored a retained write request for a/2/setpoint", 5000)) << gw.Log();
  sub.Publish("gw/a/2/setpoint/set", "", "", "", true);  // clears it on the broker
  // A live request after it is carried out: the retained one never was.
  EXPECT_EQ(WriteAndWait(sub, "after", 9)["ok"], true);
  // The value alone would not do: had 7 been written first, the setpoint would still end at 9, but
  // the count would be 2.
  EXPECT_EQ(a.writes, 1);
  EXPECT_EQ(a.Value(kSetItem), 9);
  // Two were ignored: the request with 7 and the empty message that cleared it, which was
  // published retained as well.
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/status", [](const json& j) { return j.value("ignored", 0) == 2; }, 5000))
      << Describe(sub.On("gw/status"));
}

TEST(GatewayWrite, EveryWriteCaughtByAReloadIsAnsweredAndNoneReachesAnotherVariable) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  // At 40 ms each, thirty writes keep the line busy for at least 1.2 s, which leaves time for the
  // reload to catch some of them waiting.
  WriteStation a(2, 40);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/status", "gw/a/status", "reply/#"}));
  // The reload swaps the tags' order: an index worked out under the old file
  // names spare in the new one.
  const std::string head = Head(broker.Port(), dir) + Line("a", a.path);
  const std::string setpoint = Tag("setpoint", "a", 2, kSetText, true);
  const std::string spare = Tag("spare", "a", 2, kSpareText, true);
  WriteText(dir + "/gw.toml", head + setpoint + spare);
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage("gw/status", Online, 10000)) << gw.Log();
  // The broker session being up is not enough here: a write to a line that is not running is
  // answered at once and would never queue.
  ASSERT_TRUE(gw.WaitForLog("line a (" + a.path + "): online", 10000)) << gw.Log();

  // The values run from 1 to 30 and double as correlations. None equals 200, so any write that
  // strays to the spare variable changes it visibly.
  constexpr int kWrites = 30;
  for (int i = 1; i <= kWrites; ++i)
    sub.Publish("gw/a/2/setpoint/set", "{\"value\": " + std::to_string(i) + "}", "reply/w",
                std::to_string(i));
  // A few are done, the others wait behind the slow station when the line stops.
  ASSERT_TRUE(a.station->WaitUntil([&] { return a.writes >= 3; }, 5000));
  // The new file must be complete before the signal, which makes the gateway read it.
  WriteText(dir + "/gw.toml", head + spare + setpoint);
  gw.Signal(SIGHUP);
  ASSERT_TRUE(gw.WaitForLog("reloading", 5000)) << gw.Log();
  // Each request gets exactly one answer: done, or not carried out.
  const bool all = sub.WaitFor(
      [&] {
        // A set counts distinct correlations, so a request answered twice cannot stand in for one
        // that got no answer. Duplicates are caught by the map below.
        std::set<std::string> seen;
        for (const auto& m : sub.Locked())
          if (m.topic == "reply/w") seen.insert(m.correlation);
        return seen.size() == kWrites;
      },
      15000);
  std::map<std::string, int> answers;
  int ok = 0, dropped = 0;
  for (const auto& m : sub.On("reply/w")) {
    ++answers[m.correlation];
    const json j = m.Json();
    ASSERT_TRUE(j.is_object()) << m.payload;
    if (j["ok"] == true) {
      ++ok;
    } else if (j["error"]["text"].get<std::string>().find("not carried out") != std::string::npos) {
      ++dropped;
    }
  }
  // Only an expectation, so that the checks below still run and show which answers are missing or
  // doubled.
  EXPECT_TRUE(all) << answers.size() << " of " << kWrites << " answered\n" << gw.Log();
  for (const auto& [correlation, count] : answers) EXPECT_EQ(count, 1) << correlation;
  // Without a dropped write the reload would have come too late to catch any, and the test would
  // prove nothing about it.
  EXPECT_GT(dropped, 0) << Describe(sub.On("reply/w"));
  // An answer with some other error adds to neither count. With 5 done, 24 dropped and one timeout
  // the sum is 29, and the check fails.
  EXPECT_EQ(ok + dropped, kWrites) << Describe(sub.On("reply/w"));
  // Not one reached the spare variable, and the writes after the reload work
  // (once the line is back: a write while it stops is answered, not queued).
  EXPECT_EQ(a.Value(kSpareItem), 200);
  // The list still holds the online message from the first start, so the second one marks the
  // line's return after the reload.
  ASSERT_TRUE(sub.WaitFor(
      [&] {
        size_t online = 0;
        for (const auto& m : sub.Locked()) online += m.topic == "gw/a/status" && Online(m.Json());
        return online >= 2;
      },
      5000))
      << Describe(sub.On("gw/a/status"));
  EXPECT_EQ(WriteAndWait(sub, "after", 77)["ok"], true) << gw.Log();
  EXPECT_EQ(a.Value(kSetItem), 77);
  EXPECT_EQ(a.Value(kSpareItem), 200);

  // At SIGTERM too: the waiting writes are answered before the session ends.
  const int before = a.writes;
  for (int i = 1; i <= 10; ++i)
    sub.Publish("gw/a/2/setpoint/set", "{\"value\": 5}", "reply/w", "stop-" + std::to_string(i));
  // One more write has begun, so the station is busy with it when the stop arrives and the other
  // requests are waiting.
  ASSERT_TRUE(a.station->WaitUntil([&] { return a.writes > before; }, 5000));
  EXPECT_EQ(gw.Stop().exitStatus, 0);
  // The process has ended by now, but its last answers may still be on their way through the
  // broker to this client.
  EXPECT_TRUE(sub.WaitFor(
      [&] {
        size_t n = 0;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Answers from the earlier writes are left out.
        for (const auto& m : sub.Locked()) n += m.correlation.rfind("stop-", 0) == 0;
        return n == 10;
      },
      5000))
      << Describe(sub.On("reply/w"));
}

TEST(GatewayWrite, AReloadWithARefusedCredentialsFileKeepsTheOldConfigurationRunning) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  WriteStation a(2);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/#"}));
  const std::string body = Line("a", a.path) + Tag("setpoint", "a", 2, kSetText, false);
  WriteText(dir + "/gw.toml", Head(broker.Port(), dir) + body);
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage("gw/status", Online, 10000)) << gw.Log();
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/a/2/setpoint", [](const json& j) { return j["value"] == 100; }, 10000));

  WriteText(dir + "/credentials", "user\npassword\n");
  // Readable by group and others, which is what the gateway refuses. The log must name this mode.
  chmod((dir + "/credentials").c_str(), 0644);
  WriteText(dir + "/gw.toml",
            Head(broker.Port(), dir, "credentials = \"" + dir + "/credentials\"\n") + body);
  gw.Signal(SIGHUP);
  ASSERT_TRUE(gw.WaitForLog("keeps running as before", 5000)) << gw.Log();
  EXPECT_NE(gw.Log().find("mode 0644"), std::string::npos) << gw.Log();
  // The old session and lines go on: a change on the station still arrives.
  a.station->SetVar(kSetItem, {0x00, 0x2A});
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/a/2/setpoint", [](const json& j) { return j["value"] == 42; }, 5000))
      << gw.Log();
  // Covers each status since the start, so even a brief offline message during the refused reload
  // would fail here.
  for (const auto& m : sub.On("gw/status")) EXPECT_TRUE(Online(m.Json())) << m.payload;
  // Fixed, the same reload is taken.
  chmod((dir + "/credentials").c_str(), 0600);
  // The configuration and the credentials' text are unchanged since the refusal; only the file's
  // mode differs.
  gw.Signal(SIGHUP);
  EXPECT_TRUE(gw.WaitForLog("reloading", 5000)) << gw.Log();
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

TEST(GatewayWrite, AnAnswerWithoutTheItemsResultIsAFailure) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  WriteStation a(2);
  // Set before the gateway starts, so even the first write gets the short answer. Reads are not
  // affected, and the line can come online.
  a.noResult = true;
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/status", "reply/#"}));
  WriteText(dir + "/gw.toml",
            Head(broker.Port(), dir) + Line("a", a.path) + Tag("setpoint", "a", 2, kSetText, true));
  GatewayProcess gw(dir + "/gw.toml");
  // Online on the broker: its subscription holds.
  ASSERT_TRUE(sub.WaitForMessage("gw/status", Online, 10000)) << gw.Log();
  ASSERT_TRUE(gw.WaitForLog("line a (" + a.path + "): online", 10000)) << gw.Log();
  const json answer = WriteAndWait(sub, "1", 5);
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_NE(answer["error"]["text"].get<std::string>().find("no result"), std::string::npos)
      << answer;
  // The failed write reached the station once and was not repeated.
  EXPECT_EQ(a.writes, 1);
}

// The lines of a log; each must start with the program's name.
std::vector<std::string> LogLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  // getline drops the line ends and yields no extra entry after the last one. An empty line in the
  // middle is kept and would fail the check for the program's name.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GatewayWrite, ALineThatCannotBeOpenedIsToldOnceInTheGatewaysWords) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  WriteStation a(2);
  Client sub(broker.Port(), "sub");
  // The + stands for exactly one level: it matches gw/a/status and gw/gone/status but not
  // gw/status, which is therefore listed itself.
  ASSERT_TRUE(sub.Connect({"gw/status", "gw/+/status"}));
  // Retried every 100 ms: some 20 attempts in the time the test waits.
  WriteText(dir + "/gw.toml", Head(broker.Port(), dir) + Line("a", a.path) +
                                  Line("gone", dir + "/no-such-device") +
                                  Tag("setpoint", "a", 2, kSetText, false) +
                                  Tag("other", "gone", 2, kSetText, false));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/gone/status",
      [](const json& j) { return j.value("reason", "").find("cannot open") != std::string::npos; },
      10000));
  // The working line serves as the clock: twenty more requests at an interval of 100 ms take about
  // two seconds, during which the other line keeps failing.
  ASSERT_TRUE(a.station->WaitForRequests(a.station->RequestCount() + 20, 10000));
  const auto stopped = gw.Stop();
  EXPECT_EQ(stopped.exitStatus, 0);
  size_t told = 0;
  for (const auto& line : LogLines(stopped.err)) {
    EXPECT_EQ(line.rfind("kiv-gateway: ", 0), 0u) << line;
    told += line.find("line gone (") != std::string::npos;
  }
  EXPECT_EQ(told, 1u) << stopped.err;
  EXPECT_NE(stopped.err.find("offline: cannot open " + dir + "/no-such-device: No such file"),
            std::string::npos)
      << stopped.err;
  // Taking the last element needs a non-empty list, which the wait for this topic above has
  // ensured.
  const auto statuses = sub.On("gw/gone/status");
  EXPECT_NE(statuses.back().Json().value("reason", "").find("No such file"), std::string::npos)
      << Describe(statuses);
}

TEST(GatewayWrite, SixtyFourLinesRunAndMoreThanTheLimitAreRefusedByCheck) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  WriteStation first(2), last(3);
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/#"}));
  // Only the first and last lines lead to a station; those between name devices that do not exist.
  // With 64 lines, l0 and l63 work and l1 to l62 cannot be opened.
  const auto config = [&](int lines) {
    std::string text = Head(broker.Port(), dir);
    for (int i = 0; i < lines; ++i) {
      const std::string port = i == 0           ? first.path
                               : i == lines - 1 ? last.path
                                                : dir + "/absent-" + std::to_string(i);
      text += Line("l" + std::to_string(i), port);
    }
    text += Tag("first", "l0", 2, kSetText, false);
    text += Tag("last", "l" + std::to_string(lines - 1), 3, kSetText, false);
    return text;
  };
  // One line more than the limit of 256, so the check has to refuse the file.
  WriteText(dir + "/many.toml", config(257));
  auto r = kivtest::RunTool({KIV_GATEWAY_PATH, "--check", dir + "/many.toml"});
  EXPECT_EQ(r.exitStatus, 3) << r.err;
  EXPECT_NE(r.err.find("more than 256 lines"), std::string::npos) << r.err;
  WriteText(dir + "/gw.toml", config(64));
  GatewayProcess gw(dir + "/gw.toml");
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/l0/2/first", [](const json& j) { return j["value"] == 100; }, 15000))
      << gw.Log();
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/l63/3/last", [](const json& j) { return j["value"] == 100; }, 15000))
      << gw.Log();
  // l62 is the last of the absent devices, next to the working l63. A failing neighbour must not
  // keep a good line from running.
  EXPECT_TRUE(sub.WaitForMessage(
      "gw/l62/status", [](const json& j) { return !Online(j); }, 5000));
  EXPECT_EQ(gw.Stop().exitStatus, 0);
}

// Forwards one connection from a loopback port to another, each chunk held
// back delayMs in each direction: a round trip of 2 * delayMs.
class DelayProxy {
 public:
  // The port is left at zero, so the system picks a free one and getsockname() reads it back. The
  // socket is listening before the constructor returns, so a client may connect at once. The
  // thread starts last because Run() uses the socket and the pipe.
  DelayProxy(int upstream, int delayMs) : upstream_(upstream), delayMs_(delayMs) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) == 0) thread_ = std::thread([this] { Run(); });
  }
  // The byte wakes poll(), whatever its timeout. Joining comes before closing, so that the thread
  // never works on a descriptor that is closed or already reused.
  ~DelayProxy() {
    [[maybe_unused]] const ssize_t n = write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, wake_[0], wake_[1]}) close(fd);
  }
  int Port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // One thread does all the forwarding. The connection and both queues are local to it and need no
  // lock.
  void Run() {
    int fds[2] = {-1, -1};        // the gateway's side, the station's side
    std::deque<Chunk> queues[2];  // towards fds[0], towards fds[1]
    for (;;) {
      // With nothing queued, poll() waits without limit for a socket or the wake pipe.
      int timeout = -1;
      for (auto& q : queues) {
        if (q.empty()) continue;
        // Looking at the front is enough: each chunk gets the same delay on a steady clock, so a
        // queue is ordered by due time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(q.front().due - Clock::now())
                .count();
        // The cast cuts off fractions, so one millisecond is added: 3.7 ms left becomes 3 and then
        // 4. Otherwise the loop would wake early and spin until the chunk is due.
        const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      // poll() skips entries with a negative descriptor, so the two sides can stay in the array
      // while there is no connection.
      pollfd p[4] = {
          {wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (poll(p, 4, timeout) < 0 && errno != EINTR) break;
      if (p[0].revents != 0) break;
      // A new connection is taken only once the previous pair is closed, and it gets its own
      // connection to the upstream port.
      if ((p[1].revents & POLLIN) != 0 && fds[0] < 0) {
        fds[0] = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(upstream_));
        connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      for (int side = 0; side < 2; ++side) {
        // Hang-ups and errors are reported even though only POLLIN was asked for. They go on to
        // recv(), whose result of 0 or -1 leads to the cleanup below.
        if (fds[side] < 0 || (p[2 + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fds[side], buffer, sizeof buffer, 0);
        // If either side ends, both are closed. Chunks not yet due are thrown away, or they would
        // be sent into the next connection.
        if (n <= 0) {
          for (int& fd : fds) close(fd), fd = -1;
          for (auto& q : queues) q.clear();
          break;
        }
        // What one side sends is queued for the other. With a delay of 100 ms a request leaves 100
        // ms late and so does its answer, 200 ms in all.
        queues[1 - side].push_back({Clock::now() + std::chrono::milliseconds(delayMs_),
                                    std::string(buffer, static_cast<size_t>(n))});
      }
      for (int side = 0; side < 2; ++side) {
        while (!queues[side].empty() && queues[side].front().due <= Clock::now()) {
          // MSG_NOSIGNAL matters because writing to a connection the peer has closed would
          // otherwise raise SIGPIPE and end the whole test program.
          if (fds[side] >= 0)
            send(fds[side], queues[side].front().bytes.data(), queues[side].front().bytes.size(),
                 MSG_NOSIGNAL);
          queues[side].pop_front();
        }
      }
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int upstream_, delayMs_, port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The round trip stays below the line's timeout of 300 ms, so reads succeed and the gateway has a
// slow line to report, not a failed one.
TEST(GatewayWrite, ASlowRoundTripToADeviceServerIsToldWithTheTimeoutToRaise) {
  const std::string dir = TestFolder();
  Broker broker(dir);
  WriteStation a(2);
  kivsim::SimListener listener;
  std::string error;
  ASSERT_TRUE(listener.Listen("127.0.0.1:0", &error) && listener.Start(a.path, &error)) << error;
  // Built after the listener, whose port it needs, and destroyed before it.
  DelayProxy proxy(listener.Port(), 100);  // a round trip of 200 ms
  Client sub(broker.Port(), "sub");
  ASSERT_TRUE(sub.Connect({"gw/a/2/setpoint"}));
  const std::string port = "tcp://127.0.0.1:" + std::to_string(proxy.Port());
  WriteText(dir + "/gw.toml",
            Head(broker.Port(), dir) + Line("a", port) + Tag("setpoint", "a", 2, kSetText, false));
  GatewayProcess gw(dir + "/gw.toml");
  ASSERT_TRUE(sub.WaitForMessage(
      "gw/a/2/setpoint", [](const json& j) { return j["value"] == 100; }, 15000))
      << gw.Log();
  ASSERT_TRUE(gw.WaitForLog("raise timeout_ms to ", 5000)) << gw.Log();
  const std::string log = gw.Log();
  // The 20 is the length of the searched text including its last space, so the number starts
  // there. stoi() stops at the first character that is not a digit.
  const size_t at = log.find("raise timeout_ms to ") + 20;
  // timeout_ms 300 and twice a round trip of at least 200 ms.
  EXPECT_GE(std::stoi(log.substr(at)), 700) << log;
  EXPECT_NE(log.find("line a (" + port + "): a read took "), std::string::npos) << log;
  EXPECT_NE(log.find("network round trip, here about "), std::string::npos) << log;
  // Told once while it stays slow: more reads ran since.
  const uint32_t seen = a.station->RequestCount();
  ASSERT_TRUE(a.station->WaitForRequests(seen + 3, 10000));
  const auto stopped = gw.Stop();
  // Counted in the complete error output after the stop, so a repeat during the extra reads or the
  // shutdown would show.
  size_t told = 0;
  for (size_t p = stopped.err.find("raise timeout_ms"); p != std::string::npos;
       p = stopped.err.find("raise timeout_ms", p + 1))
    ++told;
  EXPECT_EQ(told, 1u) << stopped.err;
}

}  // namespace
