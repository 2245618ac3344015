// BenchRig: a simulated station on a fresh pseudo-terminal, mapped to a COM
// port number, and a manager connected to it, for the end-to-end benchmarks.
//
//   BenchRig rig({/*paceBaud*/ 115200});
//   if (!rig.Ready()) { state.SkipWithError(rig.Error().c_str()); return; }
//   ... jobs through rig.manager() ...
//   LineTally tally = rig.Tally();   // bytes on the line, requests answered
//
// A pseudo-terminal moves bytes at once; the station's pacing holds every
// character for 11 bit times at paceBaud in both directions, so that a paced
// run shows what a line at that rate costs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KivManager.h"
#include "Station.h"

namespace kivbench {

struct RigOptions {
  uint32_t paceBaud = 0;   // 0: no pacing
  uint32_t busyPolls = 0;  // polls the station answers with 0xE5 before each answer
  // The library's default timing (idleSleep 100, pollInterval 10) in place of
  // the small values below.
  bool libraryTiming = false;
  // Connect the manager; when false the caller opens the port itself.
  bool connect = true;
};

// Timing of the benchmarks: 1 ms worker pause, 2 ms between polls; timeouts
// generous enough for a paced line, so that they never end a job.
void UseBenchTiming(TimingData& timing);

struct LineTally {
  uint64_t masterBytes = 0;   // bytes the master wrote
  uint64_t stationBytes = 0;  // bytes the station wrote
  uint32_t requests = 0;      // new SD2 requests the station received
  uint32_t polls = 0;         // SD1 polls the master wrote
  // The time these bytes take on a line at baud (11 bits per character).
  double LineMs(uint32_t baud) const;
};

class BenchRig {
 public:
  explicit BenchRig(RigOptions options);
  ~BenchRig();
  BenchRig(const BenchRig&) = delete;
  BenchRig& operator=(const BenchRig&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  kivsim::Station& station() { return *station_; }
  CKivManager& manager() { return *manager_; }
  std::string ComName() const;

  // Forgets the traffic so far (log and request count baseline).
  void ClearTally();
  LineTally Tally() const;
  // The rules the master broke, one per line; empty when none.
  std::string Violations() const;

 private:
  RigOptions options_;
  std::unique_ptr<kivsim::Station> station_;
  std::unique_ptr<CKivManager> manager_;
  uint32_t requestBase_ = 0;
  std::string error_;
};

}  // namespace kivbench
