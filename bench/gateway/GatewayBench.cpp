// kiv-gateway under load: LINES lines of ITEMS items each at INTERVAL, every
// sample published, against simulated stations paced at BAUD, a mosquitto
// broker on loopback and a subscriber in this process. Reports the gateway's
// CPU and memory, the messages per second, the latency from the end of a
// sample on the line (the payload's time) to its arrival at the subscriber,
// and how fast the queue drains after a broker outage. With --payload
// sparkplug the gateway speaks Sparkplug B (a DDATA per line and sample
// with the line's values) and the subscriber decodes it with the protobuf
// library; the latency is then each value's own timestamp to its arrival.
// With --rates, the latency is also measured at lower rates first: the
// gateway reloads (SIGHUP) with intervals of 8, 4 and 2 times INTERVAL.
//   kiv_gateway_bench [--lines 16] [--items 50] [--interval-ms 1000]
//                     [--baud 19200] [--steady-s 20] [--outage-s 20] [--rates 1]
//                     [--payload json|sparkplug]
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "SparkplugPayload.pb.h"
#include "Station.h"
#include "ToolProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivtest::ToolProcess;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2027-01-02T14:30:00.123Z" as milliseconds of the day.
int64_t DayMs(const std::string& t) {
  return ((std::stoll(t.substr(11, 2)) * 60 + std::stoll(t.substr(14, 2))) * 60 +
          std::stoll(t.substr(17, 2))) *
             1000 +
         std::stoll(t.substr(20, 3));
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<ToolProcess> StartBroker(const std::string& conf) {
  auto p =
      std::make_unique<ToolProcess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf});
  if (!p->ReadUntil(
          [](const kivtest::ToolResult& r) { return r.err.find(" running") != std::string::npos; },
          10000)) {
    std::fprintf(stderr, "mosquitto did not start:\n%s\n", p->Result().err.c_str());
    return nullptr;
  }
  return p;
}

struct Subscriber {
  std::mutex mutex;
  std::vector<int64_t> latencies;  // ms, of messages sampled in the window
  std::vector<uint8_t> seen;       // by sequence number
  bool sparkplug = false;
  std::atomic<uint64_t> received{0};  // values (a JSON message holds one)
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> backlog{0};  // sampled before `backlogBefore`
  std::atomic<int64_t> backlogBefore{0};
  std::atomic<int64_t> firstAfterRestart{0}, lastBacklog{0};
  std::atomic<bool> measuring{false};

  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                        const mosquitto_property*) {
    auto* s = static_cast<Subscriber*>(self);
    const int64_t now = WallMs();
    const std::string topic = m->topic;
    if (s->sparkplug) {
      if (topic.find("/DDATA/") == std::string::npos || m->retain) return;
      kivgw::spb::Payload p;
      if (!p.ParseFromArray(m->payload, m->payloadlen)) return;
      ++s->messages;
      for (const auto& metric : p.metrics())
        s->Value(static_cast<int64_t>(metric.timestamp()) % 86400000, now);
      return;
    }
    if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) return;
    const auto j =
        nlohmann::json::parse(static_cast<const char*>(m->payload),
                              static_cast<const char*>(m->payload) + m->payloadlen, nullptr, false);
    if (!j.is_object() || !j.contains("time")) return;
    if (j.contains("seq")) {
      // Every sequence number seen once: those missing between the lowest
      // and the highest are messages lost on the way.
      const uint64_t seq = j["seq"].get<uint64_t>();
      std::lock_guard<std::mutex> lock(s->mutex);
      if (seq >= s->seen.size()) s->seen.resize(seq + 100000, 0);
      s->seen[seq] = 1;
    }
    // A retained one comes with a subscription: counted as seen (a message
    // published while the subscriber subscribes again may come only so), not
    // as received.
    if (m->retain) return;
    ++s->messages;
    s->Value(DayMs(j["time"].get<std::string>()), now);
  }

  // One value sampled at `sampled` (ms of the day) arrived at `now`.
  void Value(int64_t sampled, int64_t now) {
    ++received;
    const int64_t nowDay = now % 86400000;
    if (measuring) {
      std::lock_guard<std::mutex> lock(mutex);
      latencies.push_back(nowDay - sampled);
    }
    const int64_t before = backlogBefore;
    if (before != 0) {
      int64_t zero = 0;
      firstAfterRestart.compare_exchange_strong(zero, now);
      if (sampled < before % 86400000) {
        ++backlog;
        lastBacklog = now;
      }
    }
  }
};

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size() + 1);
  return "?";
}

int64_t Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 16, items = 50, intervalMs = 1000, steadyS = 20, outageS = 20, rates = 0;
  uint32_t baud = 19200;
  bool sparkplug = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--payload")
      sparkplug = std::string(argv[i + 1]) == "sparkplug";
    else if (a == "--lines")
      lines = v;
    else if (a == "--items")
      items = v;
    else if (a == "--interval-ms")
      intervalMs = v;
    else if (a == "--baud")
      baud = static_cast<uint32_t>(v);
    else if (a == "--steady-s")
      steadyS = v;
    else if (a == "--outage-s")
      outageS = v;
    else if (a == "--rates")
      rates = v;
  }
  char dirTemplate[] = "/tmp/kiv-gateway-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  // Started as root, mosquitto runs as its own user: it saves its sessions
  // here at a stop, else what it held for the subscriber is lost with it.
  chmod(dir.c_str(), 0777);
  const int port = FreePort();
  {
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
         << "persistence_location " << dir << "/\nautosave_interval 0\nmax_queued_messages 0\n"
         << "max_inflight_messages 0\nlog_dest stderr\nlog_type error\nlog_type information\n";
  }
  auto broker = StartBroker(dir + "/mosquitto.conf");
  if (!broker) return 1;

  // The subscriber first: its socket gets a low descriptor (the client
  // library waits with select(), which takes none past 1023, and some 250
  // simulated lines hold that many).
  mosquitto_lib_init();
  Subscriber sub;
  sub.sparkplug = sparkplug;
  mosquitto* mosq = mosquitto_new("bench-subscriber", false, &sub);
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_message_v5_callback_set(mosq, &Subscriber::OnMessage);
  mosquitto_connect_v5_callback_set(
      mosq, [](mosquitto* m, void*, int rc, int, const mosquitto_property*) {
        if (rc == 0) mosquitto_subscribe_v5(m, nullptr, "bench/#", 1, 0, nullptr);
        if (rc == 0) mosquitto_subscribe_v5(m, nullptr, "spBv1.0/bench/#", 1, 0, nullptr);
      });
  mosquitto_reconnect_delay_set(mosq, 1, 1, false);
  mosquitto_connect(mosq, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq);

  std::vector<std::unique_ptr<kivsim::Station>> stations;
  std::ostringstream config;
  const auto head = [&](int interval) {
    std::ostringstream h;
    h << "[gateway]\nprefix = \"bench\"\ninterval_ms = " << interval;
    return h.str();
  };
  config << "\npublish = \"every\"\n"
         << (sparkplug ? "payload = \"sparkplug\"\ngroup_id = \"bench\"\nedge_node_id = \"gw\"\n"
                       : "")
         << "[broker]\nport = " << port
         << "\nreconnect_min_s = 1\nreconnect_max_s = 1\n[queue]\npath = \"" << dir
         << "/queue.db\"\nmax_bytes = 1073741824\n";
  for (int l = 0; l < lines; ++l) {
    kivsim::Station::Options options;
    options.address = 2;
    options.paceBaud = baud;
    options.logLimit = 64;
    auto station = std::make_unique<kivsim::Station>(options);
    const std::string path = station->OpenPty();
    for (int k = 0; k < items; ++k) {
      const kivsim::Bytes item = {0x10, 0x08, 0x00, static_cast<uint8_t>(k), 0, 0, 0, 0, 0, 0};
      station->SetVarFunction(item, "counter(0,1,1)/4");
    }
    station->Start();
    config << "[[line]]\nname = \"l" << l << "\"\nport = \"" << path
           << "\"\nbaud = " << (baud ? baud : 19200) << "\n";
    for (int k = 0; k < items; ++k) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(k & 0xFF));
      config << "[[tag]]\nname = \"l" << l << "i" << k << "\"\nline = \"l" << l
             << "\"\nstation = 2\ntype = \"uint32\"\nitem = \"10 08 00 " << hex
             << " 00 00 00 00 00 00\"\n";
    }
    stations.push_back(std::move(station));
  }
  const std::string body = config.str();
  { std::ofstream(dir + "/gateway.toml") << head(intervalMs) << body; }

  ToolProcess gateway({KIV_GATEWAY_PATH, dir + "/gateway.toml"});
  // A configuration the gateway refuses (too many lines, say) ends it at
  // once: that is a failed run, not one to measure.
  if (!gateway.ReadUntil(
          [](const kivtest::ToolResult& r) { return r.err.find("sampling ") != std::string::npos; },
          30000)) {
    const kivtest::ToolResult& r = gateway.Wait(5000);
    std::fprintf(stderr, "kiv_gateway_bench: the gateway did not start (exit status %d):\n%s",
                 r.exitStatus, r.err.c_str());
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    return 1;
  }
  // Settle: every line opened and sampling.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const pid_t pid = gateway.Pid();

  // Latency at lower rates first, each after a reload and 3 s to settle.
  struct RateRow {
    int interval;
    double rate;
    int64_t median, p99;
  };
  std::vector<RateRow> rateRows;
  for (int factor : {8, 4, 2}) {
    if (rates == 0) break;
    { std::ofstream(dir + "/gateway.toml") << head(intervalMs * factor) << body; }
    kill(pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    {
      std::lock_guard<std::mutex> lock(sub.mutex);
      sub.latencies.clear();
    }
    const uint64_t before = sub.received;
    const auto from = Clock::now();
    sub.measuring = true;
    std::this_thread::sleep_for(
        std::max<std::chrono::milliseconds>(std::chrono::seconds(std::max(steadyS / 2, 5)),
                                            std::chrono::milliseconds(3 * intervalMs * factor)));
    sub.measuring = false;
    const double s = std::chrono::duration<double>(Clock::now() - from).count();
    std::lock_guard<std::mutex> lock(sub.mutex);
    rateRows.push_back(RateRow{intervalMs * factor, static_cast<double>(sub.received - before) / s,
                               Percentile(sub.latencies, 0.5), Percentile(sub.latencies, 0.99)});
    sub.latencies.clear();
  }
  if (rates != 0) {
    { std::ofstream(dir + "/gateway.toml") << head(intervalMs) << body; }
    kill(pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  const double cpu0 = CpuSeconds(pid);
  const uint64_t rx0 = sub.received, msg0 = sub.messages;
  const auto t0 = Clock::now();
  sub.measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(steadyS));
  sub.measuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds(pid) - cpu0;
  const uint64_t rx = sub.received - rx0, msgs = sub.messages - msg0;
  std::vector<int64_t> lat;
  {
    std::lock_guard<std::mutex> lock(sub.mutex);
    lat = sub.latencies;
  }
  const std::string rss = Status(pid, "VmRSS:"), hwm = Status(pid, "VmHWM:");

  // The outage: the broker stops; the samples go to the disk queue.
  kill(broker->Pid(), SIGTERM);
  broker->Wait(10000);
  broker.reset();
  const double cpuOutage0 = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(outageS));
  const double cpuOutage = CpuSeconds(pid) - cpuOutage0;
  sub.backlogBefore = WallMs();
  const auto restart = Clock::now();
  broker = StartBroker(dir + "/mosquitto.conf");
  if (!broker) return 1;
  // Until the backlog stops growing for 3 s (bounded).
  uint64_t seen = 0;
  auto still = Clock::now();
  while (Clock::now() - restart < std::chrono::seconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (sub.backlog != seen) {
      seen = sub.backlog;
      still = Clock::now();
    } else if (Clock::now() - still > std::chrono::seconds(seen > 0 ? 3 : 20)) {
      break;  // drained, or nothing came back at all (told as 0 below)
    }
  }
  const double drainS = static_cast<double>(sub.lastBacklog - sub.firstAfterRestart) / 1000.0;
  const std::string hwmAfter = Status(pid, "VmHWM:");
  kill(pid, SIGTERM);
  const auto stopped = gateway.Wait(30000);

  const uint64_t expected = static_cast<uint64_t>(lines) * static_cast<uint64_t>(items) * 1000 /
                            static_cast<uint64_t>(intervalMs);
  std::printf(
      "kiv-gateway benchmark (%s): %d lines x %d items every %d ms, stations paced at %u baud, "
      "%u cores\n",
      sparkplug ? "Sparkplug B" : "JSON", lines, items, intervalMs, baud,
      std::thread::hardware_concurrency());
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| messages per second at the subscriber | %.0f |\n",
              static_cast<double>(msgs) / elapsed);
  std::printf("| values per second at the subscriber | %.0f (of %llu sampled) |\n",
              static_cast<double>(rx) / elapsed, static_cast<unsigned long long>(expected));
  std::printf("| latency, end of sample to subscriber: median | %lld ms |\n",
              static_cast<long long>(Percentile(lat, 0.5)));
  std::printf("| latency: 99th percentile | %lld ms |\n",
              static_cast<long long>(Percentile(lat, 0.99)));
  for (const auto& r : rateRows)
    std::printf(
        "| latency at %.0f messages/s (every %d ms): median; 99th percentile | %lld ms; %lld ms "
        "|\n",
        r.rate, r.interval, static_cast<long long>(r.median), static_cast<long long>(r.p99));
  std::printf("| gateway CPU while publishing | %.1f %% of a core |\n", 100 * cpu / elapsed);
  std::printf("| gateway CPU while the broker is away (queueing) | %.1f %% of a core |\n",
              100 * cpuOutage / outageS);
  std::printf("| gateway memory (RSS; peak) | %s; %s (peak after the drain %s) |\n", rss.c_str(),
              hwm.c_str(), hwmAfter.c_str());
  const auto kib = [](const std::string& s) { return std::atof(s.c_str()); };
  std::printf("| gateway memory per tag (RSS / tags) | %.1f KiB |\n",
              kib(rss) / static_cast<double>(static_cast<int64_t>(lines) * items));
  std::printf("| outage | %d s: %llu values queued on disk |\n", outageS,
              static_cast<unsigned long long>(sub.backlog.load()));
  std::printf(
      "| queue drain after the outage | %.1f s, %.0f values/s (new samples go on meanwhile) |\n",
      drainS, drainS > 0 ? static_cast<double>(sub.backlog) / drainS : 0.0);
  // The JSON mode's sequence numbers (Sparkplug's seq is one byte per message).
  if (!sparkplug) {
    std::lock_guard<std::mutex> lock(sub.mutex);
    uint64_t low = 0, high = 0, missing = 0;
    for (uint64_t s = 1; s < sub.seen.size(); ++s)
      if (sub.seen[s] != 0) {
        if (low == 0) low = s;
        high = s;
      }
    std::string which;
    for (uint64_t s = low; low != 0 && s <= high; ++s) {
      if (sub.seen[s] != 0) continue;
      if (++missing <= 5) which += " " + std::to_string(s);
    }
    if (missing > 0) std::fprintf(stderr, "missing sequence numbers:%s\n", which.c_str());
    std::printf("| sequence numbers missing at the subscriber (lost) | %llu of %llu |\n",
                static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(low != 0 ? high - low + 1 : 0));
  }
  std::printf("| gateway exit status after SIGTERM | %d |\n", stopped.exitStatus);
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  kill(broker->Pid(), SIGTERM);
  broker->Wait(10000);
  kivtest::RunTool({"/bin/rm", "-rf", dir});
  return 0;
}
