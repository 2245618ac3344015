#include "GatewayLine.h"

#include <kiv/KivErrors.h>
#include <kiv/KivManager.h>
#include <kiv/KivPlatform.h>

#include <algorithm>
#include <map>

#include "GatewayLog.h"
#include "GatewayValueJson.h"
#include "RoundTrip.h"
#include "SparkplugMetric.h"

namespace kivgw {

namespace {

using Steady = std::chrono::steady_clock;

// Managers that share their events may not wait at the same time: should a
// manager refuse to be independent, its jobs take turns through this lock.
std::mutex g_sharedJobs;

constexpr uint8_t kItemOk = 0xFF;
constexpr size_t kMostWaitingWrites = 32;
// The wait for a station's answer when timeout_ms is not set (the library's).
constexpr int kLibraryResponseTimeoutMs = 5000;

std::string ResultName(int result) {
  switch (result) {
    case kiv::kResultFailed: return "FAILED";
    case kiv::kResultSystem: return "SYSTEM";
    case kiv::kResultTimeout: return "TIMEOUT";
    case kiv::kResultRefused: return "REFUSED";
    case kiv::kResultBodyTimeout: return "BODY_TIMEOUT";
    case kiv::kResultTerminated: return "TERMINATED";
    default: return "RESULT_" + std::to_string(result);
  }
}

char HexDigit(unsigned v) {
  return "0123456789ABCDEF"[v & 15];
}

// What a failed job tells: the result class, the code and words.
Failure JobFailure(int result, const JobData& job, uint32_t managerError) {
  Failure f;
  f.resultClass = result;
  if (result == kiv::kResultRefused) {
    f.code = (uint32_t(job.errorClass) << 8) | job.errorCode;
    f.text = std::string("the station refused with error class 0x") +
             HexDigit(job.errorClass >> 4) + HexDigit(job.errorClass) + ", error code 0x" +
             HexDigit(job.errorCode >> 4) + HexDigit(job.errorCode);
    return f;
  }
  f.code = job.status != 0 ? job.status : managerError;
  const char* name = kiv::KivErrorName(f.code);
  const char* text = kiv::KivErrorText(f.code);
  f.text = ResultName(result) + ": " + (name != nullptr ? name : "code " + std::to_string(f.code));
  if (text != nullptr && *text != '\0') f.text += std::string(": ") + text;
  return f;
}

Failure ItemFailure(uint8_t returnCode) {
  Failure f;
  f.resultClass = kiv::kResultRefused;
  f.code = returnCode;
  std::string words;
  switch (returnCode) {
    case 0x0A: words = "the station has no such item"; break;
    case 0x05: words = "the address is invalid"; break;
    case 0x03: words = "access to the item is not allowed"; break;
    case 0x07: words = "the value does not fit the item"; break;
    case 0x06: words = "the data type is not supported"; break;
    default: words = "the station did not give the item"; break;
  }
  f.text = words + " (return code 0x" + HexDigit(returnCode >> 4) + HexDigit(returnCode) + ")";
  return f;
}

// The notices the library raises on a line's thread go to the line's open in
// progress (its reason for failing); elsewhere they are logged.
thread_local std::string* t_notices = nullptr;

void OnNotice(void*, const char* caption, const char* text) {
  if (t_notices != nullptr) {
    if (!t_notices->empty()) *t_notices += "; ";
    *t_notices += text;
    return;
  }
  LogWarning(std::string("the library says: ") + caption + ": " + text);
}

void FillBlock(const std::vector<uint8_t>& item, KivVarAdrBlock* out) {
  KivVarAdrBlock& b = *out;
  b.itemSpec = item[0];
  b.addressLength = item[1];
  std::fill(std::begin(b.address), std::end(b.address), 0);
  std::copy(item.begin() + 2, item.end(), b.address);
}

}  // namespace

void InstallNoticeHandler() {
  KivSetNoticeHandler(&OnNotice, nullptr);
}

// The line's manager and what a job needs around it.
class LineSampler::Line {
 public:
  explicit Line(const LineConfig& config, int portNumber) : config_(config), port_(portNumber) {}
  ~Line() { Close(); }

  bool Open(std::string* why) {
    Close();
    ConfigData data;
    const int baudIndex = kiv::BaudRateIndex(static_cast<uint32_t>(config_.baud));
    if (baudIndex >= 0) data.comConfig->baudRateIndex = baudIndex;
    data.comConfig->parityIndex = config_.parity == "odd" ? 1 : config_.parity == "even" ? 2 : 0;
    data.comConfig->byteSizeIndex = config_.dataBits == 7 ? 0 : 1;
    data.comConfig->stopBitsIndex = config_.stopBits == 2 ? 1 : 0;
    data.comConfig->portNumber = port_;
    // Jobs return as soon as they end; more polls keep the patience for a
    // busy station (as kiv --fast).
    data.timing->idleSleep = 1;
    data.timing->pollInterval = 2;
    data.timing->maxPolls = 6000;
    {
      std::lock_guard<std::mutex> lock(terminateMutex_);
      manager_ = std::make_unique<CKivManager>();
    }
    manager_->SetConfigData(&data);
    // Its own events and wait: the lines run their jobs at the same time.
    independent_ = manager_->SetIndependent(true);
    if (config_.timeoutMs > 0) manager_->SetTimeout(config_.timeoutMs);
    std::string notices;
    t_notices = &notices;
    const int result = Locked([&] { return manager_->EstablishConnection(); });
    t_notices = nullptr;
    if (result != kiv::kResultOk) {
      const uint32_t code = manager_->GetLastKivError();
      // The system's words when the library gave them (the same at every
      // retry, so that the line's state tells them once).
      *why = "cannot open " + config_.port +
             (!notices.empty() ? ": " + notices
                               : " (result class " + std::to_string(result) +
                                     (code != 0 ? ", code " + std::to_string(code) : "") + ")");
      std::lock_guard<std::mutex> lock(terminateMutex_);
      manager_.reset();
      return false;
    }
    return true;
  }

  void Close() {
    if (manager_) {
      manager_->EndConnection();
      std::lock_guard<std::mutex> lock(terminateMutex_);
      manager_.reset();
    }
  }

  bool IsOpen() const { return manager_ != nullptr; }
  CKivManager& Manager() { return *manager_; }
  void Terminate() {
    std::lock_guard<std::mutex> lock(terminateMutex_);
    if (manager_) manager_->TerminateJob();
  }

  template <typename F>
  int Locked(F job) {
    if (independent_) return job();
    std::lock_guard<std::mutex> lock(g_sharedJobs);
    return job();
  }

 private:
  LineConfig config_;
  int port_;
  std::unique_ptr<CKivManager> manager_;
  bool independent_ = false;
  std::mutex terminateMutex_;
};

LineSampler::LineSampler(std::shared_ptr<const GatewayConfig> config, size_t line, int portNumber,
                         LineOutputs outputs)
    : shared_(std::move(config)),
      config_(*shared_),
      line_(config_.lines[line]),
      index_(line),
      portNumber_(portNumber),
      outputs_(std::move(outputs)) {
  KivMapComPort(portNumber_, line_.port.c_str());
  for (const auto& g : config_.groups) {
    Group group;
    group.config = g;
    groups_.push_back(group);
  }
  std::map<std::pair<size_t, int>, size_t> readOf;
  for (size_t i = 0; i < config_.items.size(); ++i) {
    const ItemConfig& item = config_.items[i];
    if (item.line != line_.name) continue;
    auto key = std::make_pair(item.group, item.station);
    auto it = readOf.find(key);
    if (it == readOf.end()) {
      it = readOf.emplace(key, groups_[item.group].reads.size()).first;
      groups_[item.group].reads.push_back(Read{item.station, {}});
    }
    groups_[item.group].reads[it->second].items.push_back(i);
  }
  link_ = std::make_unique<Line>(line_, portNumber_);
}

LineSampler::~LineSampler() {
  Stop();
}

void LineSampler::Start() {
  thread_ = std::thread([this] { Run(); });
}

void LineSampler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (link_) link_->Terminate();
  if (thread_.joinable()) thread_.join();
}

bool LineSampler::Submit(WriteRequest request, std::string* why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
      *why = "not carried out: line " + line_.name + " stops";
      return false;
    }
    if (writes_.size() >= kMostWaitingWrites) {
      *why = "too many writes wait on line " + line_.name;
      return false;
    }
    writes_.push_back(std::move(request));
  }
  wake_.notify_all();
  return true;
}

void LineSampler::SetState(bool online, const std::string& reason) {
  if (stateKnown_ && online == online_ && reason == reason_) return;
  stateKnown_ = true;
  online_ = online;
  reason_ = reason;
  if (online) {
    LogInfo("line " + line_.name + " (" + line_.port + "): online");
  } else {
    LogWarning("line " + line_.name + " (" + line_.port + "): offline: " + reason);
  }
  if (outputs_.status) outputs_.status(line_.name, online, reason);
}

void LineSampler::Run() {
  const auto start = Steady::now();
  std::vector<kivtools::SampleGrid> grids;
  for (auto& g : groups_) {
    g.slot = 0;
    // The lines' grids are spread over the interval (line i of n starts i/n
    // of it later), so that their samples do not reach the broker at once.
    const auto offset =
        std::chrono::milliseconds(g.config.intervalMs * static_cast<int64_t>(index_) /
                                  static_cast<int64_t>(std::max<size_t>(1, config_.lines.size())));
    grids.emplace_back(start + offset, std::chrono::milliseconds(g.config.intervalMs));
  }
  const auto due = [&](const Group& g) { return grids[size_t(&g - groups_.data())].Due(g.slot); };
  auto retryAt = start;
  for (;;) {
    std::vector<WriteRequest> writes;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto next = Steady::time_point::max();
      for (const auto& g : groups_)
        if (!g.reads.empty()) next = std::min(next, due(g));
      if (!link_->IsOpen()) next = std::min(next, retryAt);
      wake_.wait_until(lock, next, [&] { return stop_ || !writes_.empty(); });
      if (stop_) break;
      writes.assign(std::make_move_iterator(writes_.begin()),
                    std::make_move_iterator(writes_.end()));
      writes_.clear();
    }
    if (!link_->IsOpen() && Steady::now() >= retryAt) {
      std::string why;
      if (OpenLine(&why)) {
        SetState(true, "");
      } else {
        SetState(false, why);
        // Tried again at the shortest interval of the line's groups, at most 5 s apart.
        int every = 5000;
        for (const auto& g : groups_)
          if (!g.reads.empty()) every = std::min(every, g.config.intervalMs);
        retryAt = Steady::now() + std::chrono::milliseconds(every);
      }
    }
    for (const auto& w : writes) {
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stop_;
      }
      if (stopping) {
        Drop(w, kiv::kResultTerminated, "not carried out: line " + line_.name + " stopped");
      } else {
        RunWrite(w);
      }
    }

    std::vector<NewMessage> messages;
    const auto now = Steady::now();
    for (auto& g : groups_) {
      if (g.reads.empty() || due(g) > now) continue;
      if (link_->IsOpen()) SampleGroup(g, &messages);
      // Sparkplug: the stations of a line that went away are dead.
      if (!link_->IsOpen())
        for (const auto& [station, online] : stations_)
          if (online) TellStation(station, false, reason_, &messages);
      // A late sample moves the next one to the first slot not yet begun.
      g.slot = grids[size_t(&g - groups_.data())].Next(g.slot, Steady::now());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) break;
      }
    }
    if (!messages.empty()) {
      // A failure of the file is logged (once per episode) and counted by
      // the queue, which keeps the messages in memory meanwhile.
      std::string error;
      outputs_.queue->Append(std::move(messages), &error);
    }
  }
  // Writes still waiting are answered: they were not carried out.
  std::deque<WriteRequest> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(writes_);
  }
  for (const auto& w : left)
    Drop(w, kiv::kResultTerminated, "not carried out: line " + line_.name + " stopped");
  link_->Close();
}

void LineSampler::Drop(const WriteRequest& request, int resultClass, const std::string& why) {
  Failure failure;
  failure.resultClass = resultClass;
  failure.text = why;
  if (request.done) request.done(false, failure);
}

bool LineSampler::OpenLine(std::string* why) {
  return link_->Open(why);
}

void LineSampler::SampleGroup(Group& group, std::vector<NewMessage>* out) {
  for (const Read& read : group.reads) {
    std::vector<KivVarAdrBlock> blocks(read.items.size());
    for (size_t k = 0; k < read.items.size(); ++k)
      FillBlock(config_.items[read.items[k]].item, &blocks[k]);
    JobData job(kJobReadVar);
    job.masterAddress = static_cast<uint8_t>(line_.master);
    job.stationAddress = static_cast<uint8_t>(read.station);
    job.data.readVar.varAddresses = blocks.data();
    job.data.readVar.varCount = static_cast<uint32_t>(blocks.size());
    const auto began = Steady::now();
    const int result = link_->Locked([&] { return link_->Manager().ReadVar(&job); });
    const auto when = WallClock::now();
    if (result == kiv::kResultOk)
      NoteJobTime(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began).count()));
    const KivVarValueBlock* values = job.data.readVar.varValues;
    Failure failure;
    const bool ok = result == kiv::kResultOk && values != nullptr;
    if (!ok) {
      failure = JobFailure(result == kiv::kResultOk ? kiv::kResultFailed : result, job,
                           link_->Manager().GetLastKivError());
      if (result == kiv::kResultTerminated) return;  // stopping: not a reading
      if (failure.code == kiv::kErrNotConnected) {
        // The line was reset after the failure and did not come back.
        link_->Close();
        SetState(false, "the line went away: " + failure.text);
      }
    } else {
      SetState(true, "");
    }
    // A station that answers is there, even when it refused the job.
    TellStation(read.station, ok || result == kiv::kResultRefused, failure.text, out);
    for (size_t k = 0; k < read.items.size(); ++k) {
      const size_t index = read.items[k];
      const ItemConfig& item = config_.items[index];
      ItemReading reading;
      reading.time = when;
      if (!ok) {
        reading.good = false;
        reading.failure = failure;
      } else if (values[k].returnCode != kItemOk) {
        reading.good = false;
        reading.failure = ItemFailure(values[k].returnCode);
      } else {
        if (values[k].data != nullptr)
          reading.raw.assign(values[k].data, values[k].data + values[k].byteCount);
        reading.value = ValueJson(item.type, values[k].transportSize, reading.raw, item.scale);
      }
      nlohmann::json body = ReadingJson(reading, item.unit);
      nlohmann::json compare = body;
      compare.erase("time");
      ItemState& st = state_[index];
      const auto now = Steady::now();
      bool publish = true;
      switch (group.config.mode) {
        case PublishMode::kEvery: break;
        case PublishMode::kChange: publish = !st.published || st.last != compare; break;
        case PublishMode::kChangeHeartbeat:
          publish = !st.published || st.last != compare ||
                    now - st.at >= std::chrono::seconds(group.config.heartbeatS);
          break;
      }
      if (!publish) continue;
      st.published = true;
      st.last = compare;
      st.at = now;
      NewMessage m;
      m.topic = ItemTopic(config_.prefix, line_.name, config_.StationName(line_, item.station),
                          item.name);
      m.retain = true;
      m.payload = [body = std::move(body)](uint64_t seq) { return ItemPayload(body, seq); };
      out->push_back(std::move(m));
    }
  }
}

void LineSampler::TellStation(int station, bool online, const std::string& reason,
                              std::vector<NewMessage>* out) {
  if (!config_.Sparkplug()) return;
  auto told = stations_.find(station);
  if (told != stations_.end() && told->second == online) return;
  stations_[station] = online;
  NewMessage m;
  m.topic = StationRecordTopic(config_.prefix, line_.name, config_.StationName(line_, station));
  m.payload = [payload = StationRecordPayload(online, reason, WallClock::now())](uint64_t) {
    return payload;
  };
  out->push_back(std::move(m));
}

void LineSampler::NoteJobTime(int jobMs) {
  if (!kivtools::IsNetworkPort(line_.port)) return;
  const int timeoutMs = line_.timeoutMs > 0 ? line_.timeoutMs : kLibraryResponseTimeoutMs;
  const int roundTripMs = kivtools::RoundTripOfJobMs(jobMs);
  // Slow: the round trip takes half the wait for an answer or more. Told once
  // until the line is fast again.
  if (roundTripMs * 2 < timeoutMs) {
    slowToldAt_ = 0;
    return;
  }
  if (slowToldAt_ != 0) return;
  slowToldAt_ = roundTripMs;
  LogWarning("line " + line_.name + " (" + line_.port + "): a read took " + std::to_string(jobMs) +
             " ms; " + kivtools::SlowRoundTripHint(roundTripMs, timeoutMs, "timeout_ms"));
}

void LineSampler::RunWrite(const WriteRequest& request) {
  // The request names its item; under another configuration than the one it
  // was made for, the index may stand for another variable, or none.
  const bool same = request.item < config_.items.size() &&
                    config_.items[request.item].line == request.line &&
                    config_.items[request.item].station == request.station &&
                    config_.items[request.item].name == request.name &&
                    config_.items[request.item].item == request.itemBytes &&
                    config_.items[request.item].writable && request.line == line_.name;
  if (!same) {
    LogWarning("line " + line_.name + ": write of " + request.name + " on station " +
               std::to_string(request.station) + " refused: the configuration changed");
    Drop(request, 1,
         "not carried out: the configuration changed since the request came; send it again");
    return;
  }
  const ItemConfig& item = config_.items[request.item];
  Failure failure;
  if (!link_->IsOpen()) {
    failure.resultClass = kiv::kResultFailed;
    failure.code = kiv::kErrNotConnected;
    failure.text = "the line is offline: " + reason_;
    if (request.done) request.done(false, failure);
    return;
  }
  KivVarAdrBlock block;
  FillBlock(item.item, &block);
  std::vector<uint8_t> bytes = request.value.bytes;
  KivVarValueBlock value;
  value.returnCode = 0;
  value.transportSize = request.value.transportSize;
  value.length = request.value.length;
  value.data = bytes.data();
  value.byteCount = static_cast<uint8_t>(bytes.size());
  JobData job(kJobWriteVar);
  job.masterAddress = static_cast<uint8_t>(line_.master);
  job.stationAddress = static_cast<uint8_t>(item.station);
  job.data.writeVar.varAddresses = &block;
  job.data.writeVar.varValues = &value;
  job.data.writeVar.varCount = 1;
  const int result = link_->Locked([&] { return link_->Manager().WriteVar(&job); });
  // The record does not own the host's value buffer.
  job.data.writeVar.varValues = nullptr;
  job.data.writeVar.varAddresses = nullptr;
  bool ok = result == kiv::kResultOk;
  if (!ok) {
    failure = JobFailure(result, job, link_->Manager().GetLastKivError());
    if (failure.code == kiv::kErrNotConnected) {
      link_->Close();
      SetState(false, "the line went away: " + failure.text);
    }
  } else if (job.data.writeVar.writeResultCount < 1 || job.data.writeVar.writeResults == nullptr) {
    // An answer without the item's result does not say the value was taken.
    ok = false;
    failure.resultClass = kiv::kResultFailed;
    failure.text = "the station's answer holds no result for the item";
  } else if (job.data.writeVar.writeResults[0] != kItemOk) {
    ok = false;
    failure = ItemFailure(job.data.writeVar.writeResults[0]);
  }
  LogInfo("line " + line_.name + ": write of " + item.name + " on station " +
          std::to_string(item.station) + ": " + (ok ? "done" : failure.text));
  if (request.done) request.done(ok, failure);
}

}  // namespace kivgw
