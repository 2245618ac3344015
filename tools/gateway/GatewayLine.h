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
#include <memory>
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

// A write of one item. It carries the item's identity, and the line that runs
// it checks that against the configuration it runs under: a request made
// under another configuration (a reload came between) is refused, never sent
// to whatever item now has its place.
struct WriteRequest {
  size_t item = 0;  // index into the configuration's items
  std::string line;
  int station = 0;
  std::string name;
  std::vector<uint8_t> itemBytes;
  kivtools::EncodedValue value;
  // Called once, on the line's thread, when the write ended, was refused by
  // the line or was dropped because the line stopped.
  std::function<void(bool ok, const Failure& failure)> done;
};

struct LineOutputs {
  DiskQueue* queue = nullptr;
  // The line's state changed (line thread).
  std::function<void(const std::string& line, bool online, const std::string& reason)> status;
};

// Routes the library's notices (a port that cannot be opened) to the line
// whose thread raised them, which tells them in its own words once per
// episode; any other notice is logged as a warning. Process-wide; once.
void InstallNoticeHandler();

class LineSampler {
 public:
  // portNumber: the port number the line's device is mapped to. The
  // configuration is shared by every line: a line's memory is its own items.
  LineSampler(std::shared_ptr<const GatewayConfig> config, size_t line, int portNumber,
              LineOutputs outputs);
  ~LineSampler();  // stops
  LineSampler(const LineSampler&) = delete;
  LineSampler& operator=(const LineSampler&) = delete;

  void Start();
  // Ends the job that runs (at its next check), closes the line.
  void Stop();

  // Queues a write for the next gap between samples; false with the reason
  // when too many wait or the line stops.
  bool Submit(WriteRequest request, std::string* why);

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
  // A read that answered took jobMs: on a network line, a round trip that
  // eats into the answer's wait is told with the timeout to raise.
  void NoteJobTime(int jobMs);
  // A write request that is not carried out: its answer says why.
  void Drop(const WriteRequest& request, int resultClass, const std::string& why);
  void SetState(bool online, const std::string& reason);
  // Sparkplug: queues a station's state when it changed (its device's birth or death).
  void TellStation(int station, bool online, const std::string& reason,
                   std::vector<NewMessage>* out);

  std::shared_ptr<const GatewayConfig> shared_;
  const GatewayConfig& config_;
  LineConfig line_;
  size_t index_;  // of the line in the configuration
  int portNumber_;
  LineOutputs outputs_;
  std::vector<Group> groups_;
  std::map<size_t, ItemState> state_;  // per item of the line, by configuration index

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
  int slowToldAt_ = 0;            // the round trip last told as slow; 0 while fast
};

}  // namespace kivgw
