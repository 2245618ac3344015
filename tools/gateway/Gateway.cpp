/*
 * Runs the gateway from start to stop: loads the configuration, opens the queue, connects the
 * session to the broker, starts one sampler per line, then loops on signals and tells its counts
 * when they change. Callbacks of the session and the lines come on other threads, so sessionMutex_
 * guards the session pointer, linesMutex_ the lines and their states, and the counters are atomic.
 * A write request goes from OnMessage through SubmitWrite to a sampler, and its outcome comes back
 * through Reply. In the Sparkplug mode node_ takes the publisher's place. Stopping and reloading
 * both end the lines first, then flush, then close the session.
 */
#include "Gateway.h"

#include <chrono>

#include "GatewayLog.h"
#include "GatewayPayload.h"
#include "GatewaySystem.h"
#include "GatewayValueJson.h"

namespace kivgw {

namespace {

// The device of line i is known to the library as this port number, mapped
// to the line's port: past the COM1..COM99 range, so that no line needs a COM
// number and a gateway can drive more lines than that range holds.
constexpr int kFirstPort = 100;
// The gateway's status is told again at most this often when its counts change.
constexpr auto kStatusPause = std::chrono::seconds(1);
// Drops within one pause are summed up in a single warning, so that a full queue does not flood
// the log.
constexpr auto kDropLogPause = std::chrono::seconds(10);

// Gives a refusal decided here the same type as the outcome of a write that a line has run, so
// that Reply handles both alike.
Failure Refusal(const std::string& text) {
  Failure f;
  f.resultClass = 1;
  f.text = text;
  return f;
}

}  // namespace

Gateway::Gateway(std::string configPath) : configPath_(std::move(configPath)) {}

// Also runs after a Run that returned early, hence the null checks. After a complete Run the parts
// are stopped a second time here, so their Stop must bear a repeated call.
Gateway::~Gateway() {
  StopLines();
  if (node_) node_->Stop();
  if (publisher_) publisher_->Stop();
  if (auto session = Session())
    session->Stop(node_ ? node_->DeathPayload() : StatusPayload(false, "stopped"));
}

// Null until the first StartSession. The returned copy keeps the session alive for its user even
// if a reload replaces session_ meanwhile.
std::shared_ptr<MqttSession> Gateway::Session() {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return session_;
}

// Tells one reason only, and trouble with the queue comes before refused topics. Needs queue_ and
// publisher_, which Run creates before anything can call this.
std::string Gateway::Health() {
  std::string why = queue_->Health();
  const size_t held = publisher_->HeldTopics();
  if (why.empty() && held > 0)
    why = "the broker refuses messages on " + std::to_string(held) + " topic" +
          (held == 1 ? "" : "s");
  return why;
}

// Static and without effect on the running gateway, so that Reload can try a new configuration
// while the old one works. After a failure *options may be half filled and is not to be used;
// *status is set only then.
bool Gateway::SessionOptionsOf(const GatewayConfig& config, SessionOptions* options,
                               std::string* error, int* status) {
  options->broker = config.broker;
  const BrokerConfig& b = config.broker;
  for (const std::string* file : {&b.caFile, &b.certFile, &b.keyFile}) {
    if (!file->empty() && !Readable(*file, error)) {
      *error = "TLS: " + *error;
      *status = kGatewaySecrets;
      return false;
    }
  }
  if (!b.credentialsFile.empty() &&
      !ReadCredentials(b.credentialsFile, &options->user, &options->password, error)) {
    *status = kGatewaySecrets;
    return false;
  }
  // An MQTT broker publishes the will itself when the connection breaks without a disconnect, so
  // readers also learn of a gateway that died. In the Sparkplug mode StartSession overwrites it.
  options->willTopic = GatewayStatusTopic(config.prefix);
  options->willPayload = StatusPayload(false, "connection lost");
  // The wildcards stand for line, station and item: with prefix "kiv", a message on
  // kiv/L1/5/temp/set matches. Default answers end in /set/result and so do not come back to the
  // gateway.
  options->subscription = config.prefix + "/+/+/+/set";
  return true;
}

// In the Sparkplug mode node_ must be configured before this call, since the will and the
// subscriptions are taken from it. When Start fails, session_ already holds the new session, so
// the destructor still stops it.
bool Gateway::StartSession(SessionOptions options, std::string* error, int* status) {
  if (node_) {
    // The death certificate is the will; commands come on the node's topics.
    options.willTopic = node_->WillTopic();
    options.willPayload = node_->DeathPayload();
    options.willRetain = false;
    options.subscription.clear();
    options.moreSubscriptions = node_->Subscriptions();
  }
  SessionHandlers handlers;
  // The handlers run on the session's thread: they keep the prefix the
  // session was made for and never read config_, which a reload replaces.
  const std::string prefix = config_.prefix;
  // The statuses are published before the publisher hears of the connection. The receive maximum
  // is MQTT 5's limit on messages sent but not yet acknowledged.
  handlers.connected = [this, prefix](unsigned receiveMaximum) {
    OnConnected(prefix);
    if (!node_) publisher_->OnConnected(receiveMaximum);
  };
  handlers.disconnected = [this](const std::string&) {
    if (node_) {
      node_->OnDisconnected();
    } else {
      publisher_->OnDisconnected();
    }
  };
  handlers.delivered = [this](int mid, int reason) {
    if (node_) {
      node_->OnDelivered(mid);
    } else {
      publisher_->OnDelivered(mid, reason);
    }
  };
  handlers.message = [this, prefix](const IncomingMessage& m) {
    if (node_) {
      node_->OnMessage(m);
    } else {
      OnMessage(prefix, m);
    }
  };
  handlers.backlog = [this] { return std::to_string(queue_->Count()) + " messages queued"; };
  auto session = std::make_shared<MqttSession>(std::move(options), std::move(handlers));
  publisher_->Attach(session.get());
  if (node_) node_->Attach(session.get());
  {
    // Stored before Start, so that a handler calling Session() during the connect gets this
    // session and not its predecessor.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    session_ = session;
  }
  if (!session->Start(error)) {
    *status = kGatewaySecrets;
    return false;
  }
  return true;
}

// running_ is a fixed copy shared with the samplers: config_ may change in a reload while
// SubmitWrite and OnLineStatus still read what the lines were started with. Clearing the states
// forgets lines that the new configuration dropped; the others begin as offline with the reason
// "starting".
void Gateway::StartLines() {
  std::lock_guard<std::mutex> lock(linesMutex_);
  running_ = std::make_shared<const GatewayConfig>(config_);
  lineStates_.clear();
  for (size_t i = 0; i < config_.lines.size(); ++i) {
    LineOutputs out;
    out.queue = queue_.get();
    out.status = [this](const std::string& line, bool online, const std::string& reason) {
      OnLineStatus(line, online, reason);
    };
    lineStates_[config_.lines[i].name] = LineState();
    // The port follows from the line's position: the third line, i = 2, gets 102. The samplers are
    // all created, with their states, before the first one starts below.
    lines_.push_back(
        std::make_unique<LineSampler>(running_, i, kFirstPort + static_cast<int>(i), out));
  }
  // linesMutex_ is held here and OnLineStatus takes it too, so Start may not report a status on
  // the calling thread.
  for (auto& line : lines_) line->Start();
  LogInfo("sampling " + std::to_string(config_.items.size()) + " items on " +
          std::to_string(config_.lines.size()) + " lines");
}

// Takes the samplers out under the lock but stops them outside it, because a line that reports its
// status while it stops needs the same lock in OnLineStatus.
void Gateway::StopLines() {
  std::vector<std::unique_ptr<LineSampler>> lines;
  {
    std::lock_guard<std::mutex> lock(linesMutex_);
    lines.swap(lines_);
  }
  for (auto& line : lines) line->Stop();
}

// The prefix is a parameter because this also runs on the session's thread, which may not read
// config_. When the gateway is online and Health returns a text, that text replaces the given
// reason and the status becomes "degraded".
void Gateway::PublishGatewayStatus(const std::string& prefix, bool online,
                                   const std::string& reason) {
  auto session = Session();
  if (!session) return;
  nlohmann::json extra = {{"queued", queue_->Count()},
                          {"dropped", queue_->Dropped()},
                          {"ignored", ignored_.load()},
                          {"refused", refused_.load()},
                          {"queue_failures", queue_->Failures()},
                          {"broker_refused", publisher_->Refused()}};
  // Online but not everything goes as it should: says why.
  const std::string degraded = online ? Health() : "";
  if (!degraded.empty()) extra["status"] = "degraded";
  session->Publish(GatewayStatusTopic(prefix),
                   StatusPayload(online, degraded.empty() ? reason : degraded, extra), true);
}

// Must run after the queue is open and before StartSession. The node is given the queue's path
// with .bdseq added: a queue at data/q gives data/q.bdseq.
void Gateway::StartNode() {
  NodeOutputs out;
  // A command's metric goes the way of a /set request: its checks, counts and replies.
  out.write = [this, prefix = config_.prefix](const IncomingMessage& m) { OnMessage(prefix, m); };
  out.ignored = [this] { ++ignored_; };
  out.counts = [this] { return Counts(); };
  node_ = std::make_unique<SparkplugNode>(queue_.get(), config_.queue.path + ".bdseq", out);
  node_->Configure(config_);
}

// The figures are read one after another and are no common snapshot. Each online state adds 1:
// with three lines, one of them offline, linesOnline grows by 2.
NodeCounts Gateway::Counts() {
  NodeCounts c;
  c.queued = queue_->Count();
  c.dropped = queue_->Dropped();
  c.refused = refused_;
  c.ignored = ignored_;
  std::lock_guard<std::mutex> lock(linesMutex_);
  for (const auto& [name, st] : lineStates_) c.linesOnline += st.online;
  return c;
}

// Tells the whole present state, since OnLineStatus publishes nothing while the broker is away.
// Reload calls it too, on the main thread, when the session is connected.
void Gateway::OnConnected(const std::string& prefix) {
  if (node_) {
    node_->OnConnected();
    return;
  }
  PublishGatewayStatus(prefix, true, "");
  std::map<std::string, LineState> states;
  {
    // Copied, so that no publish happens while linesMutex_ is held.
    std::lock_guard<std::mutex> lock(linesMutex_);
    states = lineStates_;
  }
  auto session = Session();
  for (const auto& [name, st] : states)
    if (session)
      session->Publish(LineStatusTopic(prefix, name), StatusPayload(st.online, st.reason), true);
}

// The state is stored before the connection is tested: if the broker comes back in between,
// OnConnected finds the new state in lineStates_. The prefix is taken from running_, because
// config_ belongs to the main thread.
void Gateway::OnLineStatus(const std::string& line, bool online, const std::string& reason) {
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(linesMutex_);
    lineStates_[line] = LineState{online, reason};
    prefix = running_->prefix;
  }
  if (node_) {
    node_->CountsChanged();
    return;
  }
  // While the broker is away the state is told when it is back (OnConnected).
  auto session = Session();
  if (session && session->Connected())
    session->Publish(LineStatusTopic(prefix, line), StatusPayload(online, reason), true);
}

void Gateway::Reply(const std::string& prefix, const std::string& replyTopic,
                    const std::string& correlation, const std::string& itemTopic, bool ok,
                    const nlohmann::json& value, const Failure& failure) {
  const std::string payload = WriteResultPayload(ok, value, failure);
  std::string topic = itemTopic + "/set/result";
  if (!replyTopic.empty()) {
    // A response topic may not reach the gateway's own topics (it could
    // overwrite values or statuses) nor hold wildcards.
    const std::string own = prefix + "/";
    // The slash at the end of `own` matters: with prefix "kiv", the topic "kiv/L1/x" is refused
    // while "kiva/answers" is allowed.
    const bool allowed = TopicNameOk(replyTopic) && replyTopic.compare(0, own.size(), own) != 0;
    if (allowed) {
      topic = replyTopic;
    } else {
      LogWarning("write of " + itemTopic + ": response topic " + replyTopic +
                 " refused (wildcards, empty levels or control characters, or the gateway's own "
                 "topics); answered on " +
                 topic);
    }
  }
  if (auto session = Session()) session->Publish(topic, payload, false, correlation);
}

// The order of the checks decides whether the asker hears anything: up to the lookup of the item a
// request is only counted as ignored, after it each failure is a refusal with a reason for the
// answer.
WriteVerdict Gateway::SubmitWrite(const WriteAsk& ask,
                                  std::function<void(bool, const Failure&)> done,
                                  std::string* itemTopic, Failure* refusal) {
  const std::string where = ask.line + "/" + ask.station + "/" + ask.name;
  if (ask.retained) {
    // A retained request would run again at every start of the gateway.
    ++ignored_;
    LogWarning("ignored a retained write request for " + where);
    return WriteVerdict::kIgnored;
  }
  std::lock_guard<std::mutex> lock(linesMutex_);
  // The session starts before the lines, so a request can arrive when there is no running
  // configuration yet.
  if (!running_) {
    ++ignored_;
    return WriteVerdict::kIgnored;
  }
  const GatewayConfig& config = *running_;
  const LineConfig* line = config.Line(ask.line);
  size_t index = config.items.size();
  // The station is compared by its topic name: address 5 named "oven" matches "oven" and not "5".
  // An unknown line skips the loop and leaves index at items.size(), the mark for not found.
  for (size_t i = 0; line != nullptr && i < config.items.size(); ++i) {
    const ItemConfig& item = config.items[i];
    if (item.line == ask.line && item.name == ask.name &&
        config.StationName(*line, item.station) == ask.station)
      index = i;
  }
  if (index == config.items.size()) {
    ++ignored_;
    LogDebug("ignored a write request for an unknown item " + where);
    return WriteVerdict::kIgnored;
  }
  const ItemConfig& item = config.items[index];
  *itemTopic = ItemTopic(config.prefix, ask.line, ask.station, ask.name);
  std::string why;
  WriteRequest request;
  // The first failing check leaves its reason in `why` and falls through to the common refusal
  // below; only a successful Submit returns from within.
  if (!item.writable) {
    why = "the item is not writable";
  } else if (ask.value.is_discarded()) {
    why = "the payload is not JSON; send {\"value\": ...}";
  } else if (EncodeJson(item.type, ask.value, item.scale, &request.value, &why)) {
    request.item = index;
    request.line = item.line;
    request.station = item.station;
    request.name = item.name;
    request.itemBytes = item.item;
    request.done = std::move(done);
    bool found = false;
    // During a reload lines_ is empty while running_ still knows the item, so the request is
    // refused with an answer instead of being ignored.
    for (auto& sampler : lines_) {
      if (sampler->Name() != ask.line) continue;
      found = true;
      if (sampler->Submit(std::move(request), &why)) return WriteVerdict::kQueued;
    }
    if (!found) why = "not carried out: line " + ask.line + " is being reconfigured";
  }
  ++refused_;
  LogWarning("refused a write of " + *itemTopic + ": " + why);
  *refusal = Refusal(why);
  return WriteVerdict::kRefused;
}

void Gateway::OnMessage(const std::string& prefix, const IncomingMessage& m) {
  WriteAsk ask;
  if (!ParseSetTopic(prefix, m.topic, &ask.line, &ask.station, &ask.name)) {
    ++ignored_;
    LogDebug("ignored a message on " + m.topic);
    return;
  }
  if (m.payload.empty()) {
    // How a retained message is cleared; no request.
    ++ignored_;
    return;
  }
  ask.retained = m.retained;
  // The last argument turns exceptions off: broken JSON gives a discarded value, which SubmitWrite
  // refuses. {"value": 21.5} and a bare 21.5 ask for the same write.
  const nlohmann::json body = nlohmann::json::parse(m.payload, nullptr, false);
  ask.value = body.is_object() && body.contains("value") ? body["value"] : body;
  // The answer echoes the value asked for; a payload that is not JSON as null.
  const nlohmann::json asked = ask.value.is_discarded() ? nlohmann::json() : ask.value;
  const std::string replyTopic = m.responseTopic, correlation = m.correlationData;
  // Shared because `done` outlives this call. SubmitWrite fills the string before it queues the
  // request, so it is ready whenever `done` runs.
  auto itemTopic = std::make_shared<std::string>();
  auto done = [this, prefix, replyTopic, correlation, itemTopic, asked](bool ok,
                                                                        const Failure& failure) {
    Reply(prefix, replyTopic, correlation, *itemTopic, ok, asked, failure);
  };
  Failure refusal;
  if (SubmitWrite(ask, done, itemTopic.get(), &refusal) == WriteVerdict::kRefused)
    Reply(prefix, replyTopic, correlation, *itemTopic, false, asked, refusal);
}

// Runs on the main thread, between two rounds of Run's loop. config_ is replaced only after the
// samplers have stopped and, for a new session, the old one has been closed.
void Gateway::Reload() {
  GatewayConfig fresh;
  std::vector<std::string> errors;
  if (!LoadConfig(configPath_, &fresh, &errors)) {
    for (const auto& e : errors) LogError(e);
    LogError("reload: the configuration has errors; the gateway keeps running as before");
    return;
  }
  if (fresh.payload != config_.payload) {
    // The queue holds the records of the mode that wrote them.
    LogWarning("reload: gateway.payload changes at the next start; it stays " +
               std::string(config_.Sparkplug() ? "sparkplug" : "json"));
    fresh.payload = config_.payload;
  }
  // Everything of the new configuration is checked before anything of the
  // old one stops: a credentials or TLS file it refuses keeps the old running.
  const bool newSession = fresh.broker != config_.broker || fresh.prefix != config_.prefix ||
                          (fresh.Sparkplug() && fresh.sparkplug != config_.sparkplug);
  // Stays unused when only lines, groups, tags or queue bounds changed; the connection is then
  // kept.
  SessionOptions options;
  if (newSession) {
    std::string error;
    int status = 0;
    if (!SessionOptionsOf(fresh, &options, &error, &status)) {
      LogError("reload: " + error);
      LogError("reload: the configuration is refused; the gateway keeps running as before");
      return;
    }
  }
  LogInfo("reloading " + configPath_);
  StopLines();
  if (fresh.queue.path != config_.queue.path)
    LogWarning("reload: queue.path changes at the next start; the queue stays " +
               config_.queue.path);
  queue_->SetBound(fresh.queue.maxBytes, fresh.queue.maxAgeS);
  // Put back so that config_ goes on naming the file that is really open.
  fresh.queue.path = config_.queue.path;
  // The old session lives on (stopped) until the new one replaced it.
  std::shared_ptr<MqttSession> old = Session();
  if (newSession) {
    if (node_) {
      node_->Flush(std::chrono::milliseconds(config_.queue.flushTimeoutMs));
      old->Stop(node_->DeathPayload());
      node_->Attach(nullptr);
    } else {
      // What is not delivered within the timeout stays queued for the new session.
      publisher_->Flush(std::chrono::milliseconds(config_.queue.flushTimeoutMs));
      old->Stop(StatusPayload(false, "reconfigured"));
    }
  }
  config_ = fresh;
  // Sparkplug: the new devices and metrics, born again.
  if (node_) node_->Configure(config_);
  // Comes after Configure, because StartSession asks the node for its will and topics.
  if (newSession) {
    std::string error;
    int status = 0;
    if (!StartSession(std::move(options), &error, &status)) LogError("reload: " + error);
  }
  StartLines();
  // A kept session sees no new connect, and a new one may have connected before StartLines filled
  // the states, so they are told here.
  if (auto session = Session(); session && session->Connected() && !node_)
    OnConnected(config_.prefix);
}

int Gateway::Run() {
  std::vector<std::string> errors;
  if (!LoadConfig(configPath_, &config_, &errors)) {
    for (const auto& e : errors) LogError(e);
    return kGatewayConfig;
  }
  std::string error;
  queue_ =
      DiskQueue::Open(config_.queue.path, config_.queue.maxBytes, config_.queue.maxAgeS, &error);
  if (!queue_) {
    LogError(error);
    return kGatewayQueue;
  }
  if (queue_->Count() > 0)
    LogInfo("queue " + config_.queue.path + ": " + std::to_string(queue_->Count()) +
            " messages from before are delivered first");
  // Created in both modes, since StartSession attaches it and Health asks it.
  publisher_ = std::make_unique<Publisher>(queue_.get());
  if (config_.Sparkplug()) StartNode();
  int status = 0;
  SessionOptions options;
  if (!SessionOptionsOf(config_, &options, &error, &status) ||
      !StartSession(std::move(options), &error, &status)) {
    LogError(error);
    return status;
  }
  InstallNoticeHandler();
  if (node_) {
    node_->Start();
  } else {
    publisher_->Start();
  }
  StartLines();

  // The counts are published when they changed, at most once a second; the
  // drops are logged at most every 10 s while they go on.
  uint64_t toldDropped = queue_->Dropped(), toldIgnored = 0, toldRefused = 0;
  uint64_t toldFailures = 0, toldBrokerRefused = 0;
  std::string toldHealth;
  uint64_t loggedDropped = toldDropped;
  // loggedAt begins a full pause in the past, so the first drop is logged without waiting. Drops
  // counted before this start are left out by beginning from the queue's present number.
  auto toldAt = std::chrono::steady_clock::now(), loggedAt = toldAt - kDropLogPause;
  for (;;) {
    // The short wait lets the loop look at the counts even when no signal comes.
    const SignalEvent event = WaitForSignal(std::chrono::milliseconds(250));
    if (event == SignalEvent::kStop) break;
    if (event == SignalEvent::kReload) Reload();
    const auto now = std::chrono::steady_clock::now();
    const uint64_t dropped = queue_->Dropped();
    if (dropped != loggedDropped && now - loggedAt >= kDropLogPause) {
      LogWarning("queue " + config_.queue.path + ": " + std::to_string(dropped - loggedDropped) +
                 " messages dropped past its bound (" + std::to_string(dropped) + " in all)");
      loggedDropped = dropped;
      loggedAt = now;
    }
    const uint64_t failures = queue_->Failures(), brokerRefused = publisher_->Refused();
    const std::string health = Health();
    // Without a change, a full pause or a connection, the told values stay as they are, so a
    // change held back now is still seen in a later round.
    if ((dropped != toldDropped || ignored_ != toldIgnored || refused_ != toldRefused ||
         failures != toldFailures || brokerRefused != toldBrokerRefused || health != toldHealth) &&
        now - toldAt >= kStatusPause && Session()->Connected()) {
      toldFailures = failures;
      toldBrokerRefused = brokerRefused;
      toldHealth = health;
      toldDropped = dropped;
      toldIgnored = ignored_;
      toldRefused = refused_;
      toldAt = now;
      if (node_) {
        node_->CountsChanged();
      } else {
        PublishGatewayStatus(config_.prefix, true, "");
      }
    }
  }

  LogInfo("stopping");
  // With the lines stopped no new samples come in, so the flush works on a queue that only
  // shrinks.
  StopLines();
  const auto within = std::chrono::milliseconds(config_.queue.flushTimeoutMs);
  const bool flushed = node_ ? node_->Flush(within) : publisher_->Flush(within);
  if (node_) node_->Stop();
  publisher_->Stop();
  const uint64_t kept = queue_->Count();
  // Sparkplug: the death certificate, as the will would have told it.
  Session()->Stop(node_ ? node_->DeathPayload() : StatusPayload(false, "stopped"));
  if (flushed && kept == 0) {
    LogInfo("stopped; every message was delivered");
  } else {
    LogInfo("stopped; " + std::to_string(kept) + " messages kept in " + config_.queue.path +
            " for the next start");
  }
  return kGatewayStopped;
}

}  // namespace kivgw
