// One serial line of the gateway: its own manager and thread, which samples
// the line's items group by group on each group's grid (the stations of the
// line one after another within a sample), decides per group what to publish
// (on change, every sample, or on change with a heartbeat) and appends it to
// the disk queue; and runs the writes asked for between samples, one job at a
// time on the line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "GatewayConfig.h"
#include "GatewayPayload.h"
#include "GatewayQueue.h"
#include "SampleGrid.h"
#include "ValueCodec.h"

namespace kivgw {

struct WriteRequest {
  size_t item = 0;  // index into the configuration's items
  nlohmann::json asked;
  kivtools::EncodedValue value;
  std::string replyTopic;
  std::string correlation;
};

struct LineOutputs {
  DiskQueue* queue = nullptr;
  // The line's state changed (line thread).
  std::function<void(const std::string& line, bool online, const std::string& reason)> status;
  // A write ended (line thread).
  std::function<void(const WriteRequest& request, bool ok, const Failure& failure)> written;
};

class LineSampler {
 public:
  // portNumber: the port number the line's device is mapped to.
  LineSampler(const GatewayConfig& config, size_t line, int portNumber, LineOutputs outputs);
  ~LineSampler();  // stops
  LineSampler(const LineSampler&) = delete;
  LineSampler& operator=(const LineSampler&) = delete;

  void Start();
  // Ends the job that runs (at its next check), closes the line.
  void Stop();

  // Queues a write for the next gap between samples; false when too many wait.
  bool Submit(WriteRequest request);

  const std::string& Name() const { return line_.name; }

 private:
  struct Read {  // one read job: a group's items of one station
    int station = 0;
    std::vector<size_t> items;
  };
  struct Group {
    GroupConfig config;
    std::vector<Read> reads;
    uint64_t slot = 0;
  };
  struct ItemState {
    bool published = false;
    nlohmann::json last;  // value, raw and quality of the last publication
    std::chrono::steady_clock::time_point at;
  };

  void Run();
  bool OpenLine(std::string* why);
  void SampleGroup(Group& group, std::vector<NewMessage>* out);
  void RunWrite(const WriteRequest& request);
  void SetState(bool online, const std::string& reason);
  // Sparkplug: queues a station's state when it changed (its device's birth or death).
  void TellStation(int station, bool online, const std::string& reason,
                   std::vector<NewMessage>* out);

  GatewayConfig config_;
  LineConfig line_;
  int portNumber_;
  LineOutputs outputs_;
  std::vector<Group> groups_;
  std::vector<ItemState> state_;  // per configuration item

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WriteRequest> writes_;
  bool stop_ = false;
  std::thread thread_;
  class Line;
  std::unique_ptr<Line> link_;
  bool online_ = false;
  bool stateKnown_ = false;
  std::string reason_;
  std::map<int, bool> stations_;  // Sparkplug: the state queued of each station
};

}  // namespace kivgw
