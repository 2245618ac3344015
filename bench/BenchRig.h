// BenchRig: a simulated station on a fresh pseudo-terminal, mapped to a COM
// port number, and a manager connected to it, for the end-to-end benchmarks.
//
//   BenchRig rig({/*paceBaud*/ 115200});
//   if (!rig.Ready()) { state.SkipWithError(rig.Error().c_str()); return; }
//   ... jobs through rig.manager() ...
//   LineTally tally = rig.Tally();   // bytes on the line, requests, polls
//
// A pseudo-terminal moves bytes at once; the station's pacing holds every
// character for 11 bit times at paceBaud in both directions, so that a paced
// run shows what a line at that rate costs. With ownProcess the station runs
// in a child process, so that the CPU time and the memory of this process are
// the library's alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "BenchChild.h"
#include "ConfigData.h"
#include "KivManager.h"
#include "Station.h"

namespace kivbench {

struct RigOptions {
  uint32_t paceBaud = 0;   // 0: no pacing
  uint32_t busyPolls = 0;  // polls the station answers with 0xE5 before each answer
  // The library's default timing (idleSleep 100, pollInterval 10) in place of
  // the small values of UseBenchTiming.
  bool libraryTiming = false;
  int32_t idleSleep = -1;  // 0 or more: this idleSleep in place of the timing's
  // Connect the manager; when false the caller opens the port itself.
  bool connect = true;
  bool ownProcess = false;   // the station in a child process
  int portNumber = 6;        // "COM7"; rigs that live at once need their own
  bool independent = false;  // CKivManager::SetIndependent before connecting
  // Runs on the station before it serves (in the child with ownProcess).
  std::function<void(kivsim::Station&)> setup;
  // Adjusts the station's options (bursts, a modem) before it is made, and
  // the manager's configuration (a modem line) before it connects.
  std::function<void(kivsim::StationOptions&)> stationOptions;
  std::function<void(ConfigData&)> configure;
};

// Timing of the benchmarks: 1 ms worker pause, 2 ms between polls; timeouts
// generous enough for a paced line at 9600 baud, so that they never end a job.
void UseBenchTiming(TimingData& timing);

// The traffic of a run, counted by the station. Plain data: it crosses a pipe.
struct LineTally {
  uint64_t masterBytes = 0;   // bytes the master wrote
  uint64_t stationBytes = 0;  // bytes the station wrote
  uint32_t requests = 0;      // new SD2 requests the station received
  uint32_t polls = 0;         // SD1 polls the master wrote
  uint32_t firstPolls = 0;    // polls right after an SD2 frame of the master
  // The time these bytes take on a line at baud (11 bits per character).
  double LineMs(uint32_t baud) const;
  // The pauses the timing mandates for this traffic and `jobs` jobs: 5 ms
  // before the first poll after each request, pollInterval before every
  // further poll, idleSleep after filing each job.
  double PausesMs(const TimingData& timing, uint32_t jobs) const;
};

class BenchRig {
 public:
  explicit BenchRig(RigOptions options);
  ~BenchRig();
  BenchRig(const BenchRig&) = delete;
  BenchRig& operator=(const BenchRig&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The in-process station; not with ownProcess.
  kivsim::Station& station() { return *station_; }
  CKivManager& manager() { return *manager_; }
  const TimingData& timing() const { return *config_->timing; }
  std::string ComName() const;
  // The station's pseudo-terminal (also with ownProcess).
  const std::string& DevicePath() const { return devicePath_; }

  // Forgets the traffic so far (log and request count baseline).
  void ClearTally();
  LineTally Tally() const;
  // The rules the master broke, one per line; empty when none.
  std::string Violations() const;

 private:
  bool StartChild(const kivsim::StationOptions& so);
  char Ask(char command, void* reply, size_t size) const;
  std::string AskString(char command) const;

  RigOptions options_;
  std::unique_ptr<kivsim::Station> station_;
  std::unique_ptr<CKivManager> manager_;
  ConfigData* config_ = nullptr;
  uint32_t requestBase_ = 0;
  BenchChild child_;  // the station's process, with ownProcess
  std::string devicePath_;
  std::string error_;
};

}  // namespace kivbench
