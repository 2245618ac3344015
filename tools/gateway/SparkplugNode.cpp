#include "SparkplugNode.h"

#include <algorithm>
#include <fstream>

#include "GatewayLog.h"
#include "GatewayPayload.h"

namespace kivgw {

namespace {

// Messages written to the library and not yet to the connection, at most.
constexpr size_t kWindow = 1000;
constexpr uint64_t kRebirthAlias = 1;
constexpr uint64_t kFirstTagAlias = 100;

// The node's status metrics after Node Control/Rebirth: name, alias, datatype.
struct NodeMetric {
  const char* name;
  uint64_t alias;
  uint64_t NodeCounts::*count;
};
constexpr NodeMetric kNodeMetrics[] = {
    {"Gateway/Queued", 2, &NodeCounts::queued},
    {"Gateway/Dropped", 3, &NodeCounts::dropped},
    {"Gateway/Refused", 4, &NodeCounts::refused},
    {"Gateway/Ignored", 5, &NodeCounts::ignored},
    {"Gateway/Lines Online", 6, &NodeCounts::linesOnline},
};

void AddProperty(spb::Payload::Metric* m, const std::string& key, uint32_t type,
                 const std::function<void(spb::Payload::PropertyValue*)>& set) {
  auto* props = m->mutable_properties();
  props->add_keys(key);
  auto* v = props->add_values();
  v->set_type(type);
  set(v);
}

}  // namespace

SparkplugNode::SparkplugNode(DiskQueue* queue, std::string bdSeqPath, NodeOutputs outputs)
    : queue_(queue), bdSeqPath_(std::move(bdSeqPath)), outputs_(std::move(outputs)) {
  // Each start uses the next bdSeq, so that a death of the last run that the
  // broker sends late cannot be taken for this run's.
  std::ifstream in(bdSeqPath_);
  uint64_t next = 0;
  if (in >> next) bdSeq_ = next % 256;
  SaveBdSeq((bdSeq_ + 1) % 256);
}

SparkplugNode::~SparkplugNode() {
  Stop();
}

void SparkplugNode::SaveBdSeq(uint64_t next) {
  std::ofstream out(bdSeqPath_, std::ios::trunc);
  out << next << "\n";
  if (!out) LogWarning("cannot keep the next bdSeq in " + bdSeqPath_);
}

void SparkplugNode::Configure(const GatewayConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, spb::Payload::Metric> last;  // by JSON-mode topic
  for (const auto& [topic, k] : byTopic_)
    if (metrics_[k].known) last[topic] = metrics_[k].last;
  std::set<std::string> online;
  for (const auto& d : devices_)
    if (d.online) online.insert(d.id);

  sp_ = config.sparkplug;
  prefix_ = config.prefix;
  metrics_.clear();
  devices_.clear();
  byTopic_.clear();
  byStation_.clear();
  byDevice_.clear();
  byName_.clear();
  byAlias_.clear();
  setTopics_.clear();
  for (size_t i = 0; i < config.items.size(); ++i) {
    const ItemConfig& item = config.items[i];
    const LineConfig* line = config.Line(item.line);
    if (line == nullptr) continue;
    const std::string id = config.DeviceId(*line, item.station);
    const std::string station = config.StationName(*line, item.station);
    auto d = byDevice_.find(id);
    if (d == byDevice_.end()) {
      d = byDevice_.emplace(id, devices_.size()).first;
      Device device;
      device.id = id;
      device.online = online.count(id) != 0;
      devices_.push_back(device);
      byStation_[StationRecordTopic(config.prefix, line->name, station)] = d->second;
    }
    Metric m;
    m.device = d->second;
    m.name = item.name;
    m.unit = item.unit;
    m.scale = item.scale;
    m.alias = kFirstTagAlias + i;
    m.datatype = TagDataType(item);
    const std::string topic = ItemTopic(config.prefix, line->name, station, item.name);
    auto old = last.find(topic);
    if (old != last.end() && old->second.datatype() == m.datatype) {
      m.known = true;
      m.last = old->second;
      m.last.set_alias(m.alias);
    }
    const size_t k = metrics_.size();
    devices_[d->second].metrics.push_back(k);
    byTopic_[topic] = k;
    byName_[{d->second, item.name}] = k;
    byAlias_[m.alias] = k;
    setTopics_.push_back(topic + "/set");
    metrics_.push_back(std::move(m));
  }
  if (born_) rebirth_ = true;
  changed_.notify_all();
}

std::string SparkplugNode::WillTopic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return SparkplugTopic(sp_, "NDEATH");
}

std::string SparkplugNode::DeathPayloadLocked() const {
  spb::Payload p;
  p.set_timestamp(EpochMs(WallClock::now()));
  auto* m = p.add_metrics();
  m->set_name("bdSeq");
  m->set_datatype(spb::Int64);
  m->set_long_value(bdSeq_);
  return p.SerializeAsString();
}

std::string SparkplugNode::DeathPayload() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return DeathPayloadLocked();
}

std::vector<std::string> SparkplugNode::Subscriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out = {SparkplugTopic(sp_, "NCMD"), SparkplugTopic(sp_, "DCMD", "+")};
  if (!sp_.primaryHostId.empty()) out.push_back(SparkplugStateTopic(sp_.primaryHostId));
  return out;
}

void SparkplugNode::Attach(MqttSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // (The end of the old session's connection counted on the bdSeq already.)
  session_ = session;
  connected_ = false;
  hostOnline_ = false;
  lost_ = true;
  changed_.notify_all();
}

void SparkplugNode::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void SparkplugNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  queue_->Wake();
  if (thread_.joinable()) thread_.join();
  std::vector<uint64_t> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(written_);
  }
  queue_->Remove(done);
}

bool SparkplugNode::Flush(std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (inflight_.empty() && written_.empty() && cursor_ >= queue_->LastSeq()) return true;
    // Not live: nothing more goes out, the rest stays on disk.
    if (!Live() || std::chrono::steady_clock::now() >= end) return false;
    changed_.wait_until(
        lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

bool SparkplugNode::Live() const {
  return session_ != nullptr && connected_ && (sp_.primaryHostId.empty() || hostOnline_);
}

void SparkplugNode::OnConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = true;
  changed_.notify_all();
}

// Every end of a connection that was up, a clean stop included.
void SparkplugNode::OnDisconnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
  hostOnline_ = false;  // told again by the retained STATE after the reconnect
  lost_ = true;
  // A new connection registers a new death certificate.
  bdSeq_ = (bdSeq_ + 1) % 256;
  SaveBdSeq((bdSeq_ + 1) % 256);
  if (session_ != nullptr) session_->SetWill(DeathPayloadLocked());
  changed_.notify_all();
}

void SparkplugNode::OnDelivered(int mid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inflight_.find(mid);
  if (it == inflight_.end()) return;  // a birth, a status, a write result
  written_.insert(written_.end(), it->second.begin(), it->second.end());
  inflight_.erase(it);
  changed_.notify_all();
}

void SparkplugNode::OnMessage(const IncomingMessage& m) {
  std::vector<IncomingMessage> writes;
  size_t ignored = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string dcmd = SparkplugTopic(sp_, "DCMD") + "/";
    if (!sp_.primaryHostId.empty() && m.topic == SparkplugStateTopic(sp_.primaryHostId)) {
      const auto j = nlohmann::json::parse(m.payload, nullptr, false);
      if (!j.is_object() || !j.contains("online") || !j["online"].is_boolean()) {
        LogWarning("ignored a STATE of " + sp_.primaryHostId + " that is not {\"online\": ...}");
        ++ignored;
      } else {
        const uint64_t ts = j.contains("timestamp") && j["timestamp"].is_number_unsigned()
                                ? j["timestamp"].get<uint64_t>()
                                : 0;
        if (ts < hostTimestamp_) {
          LogDebug("ignored a STATE of " + sp_.primaryHostId + " older than the last one");
        } else {
          hostTimestamp_ = ts;
          const bool online = j["online"].get<bool>();
          if (online != hostOnline_)
            LogInfo("primary host " + sp_.primaryHostId + ": " +
                    (online ? "online" : "offline; samples are kept in the queue"));
          hostOnline_ = online;
          changed_.notify_all();
        }
      }
    } else if (m.topic == SparkplugTopic(sp_, "NCMD")) {
      spb::Payload p;
      bool rebirth = false;
      if (!m.retained && p.ParseFromString(m.payload)) {
        for (const auto& metric : p.metrics())
          if ((metric.name() == "Node Control/Rebirth" || metric.alias() == kRebirthAlias) &&
              metric.value_case() == spb::Payload::Metric::kBooleanValue && metric.boolean_value())
            rebirth = true;
      }
      if (rebirth) {
        LogInfo("NCMD: rebirth");
        rebirth_ = true;
        changed_.notify_all();
      } else {
        if (m.retained) LogWarning("ignored a retained NCMD");
        ++ignored;
      }
    } else if (m.topic.compare(0, dcmd.size(), dcmd) == 0) {
      auto d = byDevice_.find(m.topic.substr(dcmd.size()));
      spb::Payload p;
      if (d == byDevice_.end() || !p.ParseFromString(m.payload) || p.metrics_size() == 0) {
        LogDebug("ignored a DCMD on " + m.topic);
        ++ignored;
      }
      for (int i = 0; ignored == 0 && i < p.metrics_size(); ++i) {
        const auto& metric = p.metrics(i);
        size_t k = metrics_.size();
        if (metric.has_name()) {
          auto it = byName_.find({d->second, metric.name()});
          if (it != byName_.end()) k = it->second;
        } else if (metric.has_alias()) {
          auto it = byAlias_.find(metric.alias());
          if (it != byAlias_.end() && metrics_[it->second].device == d->second) k = it->second;
        }
        if (k == metrics_.size()) {
          LogDebug("ignored a DCMD metric of " + d->first + " that is no tag of it");
          ++ignored;
          continue;
        }
        spb::Payload::Metric asked = metric;
        if (!asked.has_datatype()) asked.set_datatype(metrics_[k].datatype);
        IncomingMessage w;
        w.topic = setTopics_[k];
        w.payload = nlohmann::json{{"value", MetricValueJson(asked)}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        w.retained = m.retained;
        w.responseTopic = m.responseTopic;
        w.correlationData = m.correlationData;
        writes.push_back(std::move(w));
      }
    } else {
      ++ignored;
    }
  }
  for (size_t i = 0; i < ignored && outputs_.ignored; ++i) outputs_.ignored();
  for (const auto& w : writes)
    if (outputs_.write) outputs_.write(w);
}

void SparkplugNode::CountsChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Live() && born_ && !rebirth_) Send(SparkplugTopic(sp_, "NDATA"), NodeMetrics(false), {});
}

spb::Payload SparkplugNode::NodeMetrics(bool birth) const {
  const NodeCounts counts = outputs_.counts ? outputs_.counts() : NodeCounts();
  const uint64_t now = EpochMs(WallClock::now());
  spb::Payload p;
  p.set_timestamp(now);
  if (birth) {
    auto* bd = p.add_metrics();
    bd->set_name("bdSeq");
    bd->set_timestamp(now);
    bd->set_datatype(spb::Int64);
    bd->set_long_value(bdSeq_);
    auto* rebirth = p.add_metrics();
    rebirth->set_name("Node Control/Rebirth");
    rebirth->set_alias(kRebirthAlias);
    rebirth->set_timestamp(now);
    rebirth->set_datatype(spb::Boolean);
    rebirth->set_boolean_value(false);
  }
  for (const auto& nm : kNodeMetrics) {
    auto* m = p.add_metrics();
    if (birth) {
      m->set_name(nm.name);
      m->set_datatype(spb::UInt64);
    }
    m->set_alias(nm.alias);
    m->set_timestamp(now);
    m->set_long_value(counts.*nm.count);
  }
  return p;
}

spb::Payload SparkplugNode::DeviceBirth(const Device& device) const {
  spb::Payload p;
  const uint64_t now = EpochMs(WallClock::now());
  p.set_timestamp(now);
  for (size_t k : device.metrics) {
    const Metric& metric = metrics_[k];
    auto* m = p.add_metrics();
    if (metric.known) {
      *m = metric.last;
    } else {
      m->set_timestamp(now);
      m->set_is_null(true);
    }
    m->set_name(metric.name);
    m->set_alias(metric.alias);
    m->set_datatype(metric.datatype);
    if (!metric.unit.empty())
      AddProperty(m, "unit", spb::String,
                  [&](spb::Payload::PropertyValue* v) { v->set_string_value(metric.unit); });
    if (metric.scale != 1)
      AddProperty(m, "scale", spb::Double,
                  [&](spb::Payload::PropertyValue* v) { v->set_double_value(metric.scale); });
  }
  return p;
}

bool SparkplugNode::Send(const std::string& topic, spb::Payload payload,
                         std::vector<uint64_t> seqs) {
  payload.set_seq(seq_);
  const int mid =
      session_ != nullptr ? session_->PublishAtMostOnce(topic, payload.SerializeAsString()) : -1;
  if (mid < 0) {
    // The connection is going; the records are taken again after the births.
    for (uint64_t s : seqs) resendFrom_ = std::min(resendFrom_, s);
    return false;
  }
  seq_ = static_cast<uint8_t>(seq_ + 1);
  if (!seqs.empty()) inflight_[mid] = std::move(seqs);
  return true;
}

void SparkplugNode::Births() {
  if (lost_) {
    // What the library held unwritten when the connection went is taken again.
    uint64_t lowest = resendFrom_;
    for (const auto& [mid, seqs] : inflight_)
      for (uint64_t s : seqs) lowest = std::min(lowest, s);
    if (lowest != UINT64_MAX) cursor_ = std::min(cursor_, lowest - 1);
    inflight_.clear();
    resendFrom_ = UINT64_MAX;
    lost_ = false;
  }
  // After a time without births, what waits in the queue was not sent live.
  if (!born_) historicalUpTo_ = queue_->LastSeq();
  seq_ = 0;
  if (!Send(SparkplugTopic(sp_, "NBIRTH"), NodeMetrics(true), {})) return;
  for (const Device& d : devices_)
    if (d.online) Send(SparkplugTopic(sp_, "DBIRTH", d.id), DeviceBirth(d), {});
  LogInfo("Sparkplug births sent (bdSeq " + std::to_string(bdSeq_) + ")");
  born_ = true;
  rebirth_ = false;
}

void SparkplugNode::Close(size_t device, Open& open) {
  if (open.birth) {
    Send(SparkplugTopic(sp_, "DBIRTH", devices_[device].id), DeviceBirth(devices_[device]),
         std::move(open.seqs));
  } else {
    open.payload.set_timestamp(EpochMs(WallClock::now()));
    Send(SparkplugTopic(sp_, "DDATA", devices_[device].id), std::move(open.payload),
         std::move(open.seqs));
  }
}

void SparkplugNode::Process(const std::vector<QueuedMessage>& batch) {
  std::map<size_t, Open> open;  // by device
  const auto closeOpen = [&](size_t d) {
    auto it = open.find(d);
    if (it == open.end()) return;
    Close(d, it->second);
    open.erase(it);
  };
  for (const QueuedMessage& rec : batch) {
    cursor_ = rec.seq;
    const bool historical = rec.seq <= historicalUpTo_;
    auto station = byStation_.find(rec.topic);
    if (station != byStation_.end()) {
      const size_t d = station->second;
      Device& device = devices_[d];
      const auto j = nlohmann::json::parse(rec.payload, nullptr, false);
      const bool online = j.is_object() && j.value("online", false);
      closeOpen(d);
      if (online && !device.online) {
        device.online = true;
        open[d].birth = true;
        open[d].seqs.push_back(rec.seq);
      } else if (!online && device.online) {
        device.online = false;
        LogInfo("device " + device.id + ": death (" + j.value("reason", std::string()) + ")");
        spb::Payload death;
        death.set_timestamp(EpochMs(WallClock::now()));
        Send(SparkplugTopic(sp_, "DDEATH", device.id), std::move(death), {rec.seq});
      } else {
        written_.push_back(rec.seq);
      }
      continue;
    }
    auto it = byTopic_.find(rec.topic);
    if (it == byTopic_.end() || !devices_[metrics_[it->second].device].online) {
      // A tag of an older configuration, or a reading of a device that is dead.
      written_.push_back(rec.seq);
      continue;
    }
    const size_t k = it->second;
    Metric& metric = metrics_[k];
    const size_t d = metric.device;
    const auto j = nlohmann::json::parse(rec.payload, nullptr, false);
    spb::Payload::Metric value;
    value.set_alias(metric.alias);
    uint64_t at = 0;
    if (!j.is_object() || !j.contains("time") || !j["time"].is_string() ||
        !ParseIsoMs(j["time"].get<std::string>(), &at))
      at = EpochMs(WallClock::now());
    value.set_timestamp(at);
    const nlohmann::json quality =
        j.is_object() && j.contains("quality") ? j["quality"] : nlohmann::json();
    if (quality == "good") {
      SetMetricValue(&value, metric.datatype, j["value"]);
    } else {
      value.set_datatype(metric.datatype);
      value.set_is_null(true);
      // Why, in the JSON mode's terms: the result class, the code and the words.
      const std::string why = quality.is_object()
                                  ? "class " + std::to_string(quality.value("class", 0)) +
                                        ", code " + std::to_string(quality.value("code", 0)) +
                                        ": " + quality.value("text", std::string())
                                  : std::string("no reading");
      AddProperty(&value, "Quality", spb::Int32,
                  [](spb::Payload::PropertyValue* v) { v->set_int_value(0); });
      AddProperty(&value, "Quality Text", spb::String,
                  [&](spb::Payload::PropertyValue* v) { v->set_string_value(why); });
    }
    metric.known = true;
    metric.last = value;
    auto o = open.find(d);
    if (o != open.end() && (o->second.metrics.count(k) != 0 ||
                            (!o->second.birth && o->second.historical != historical))) {
      closeOpen(d);
      o = open.end();
    }
    if (o == open.end()) {
      o = open.emplace(d, Open()).first;
      o->second.historical = historical;
    }
    o->second.metrics.insert(k);
    o->second.seqs.push_back(rec.seq);
    if (!o->second.birth) {
      auto* m = o->second.payload.add_metrics();
      *m = value;
      m->clear_datatype();
      if (historical) m->set_is_historical(true);
    }
  }
  for (auto& [d, o] : open) Close(d, o);
  changed_.notify_all();
}

void SparkplugNode::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!written_.empty()) {
      std::vector<uint64_t> done;
      done.swap(written_);
      lock.unlock();
      queue_->Remove(done);
      lock.lock();
      continue;
    }
    if (!Live()) {
      born_ = false;
      changed_.wait_for(lock, std::chrono::milliseconds(200),
                        [&] { return stop_ || Live() || !written_.empty(); });
      continue;
    }
    if (!born_ || rebirth_) {
      Births();
      if (!born_) changed_.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    if (inflight_.size() >= kWindow) {
      changed_.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    const uint64_t after = cursor_;
    lock.unlock();
    const auto batch = queue_->Take(after, 256, std::chrono::milliseconds(200));
    lock.lock();
    // A reset or a pause meanwhile: the records are taken again later.
    if (stop_ || batch.empty() || !Live() || !born_ || rebirth_ || cursor_ != after) continue;
    Process(batch);
  }
}

}  // namespace kivgw
