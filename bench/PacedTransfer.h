// One transfer row: a station pacing the line at a baud rate that holds one
// block, a manager on it, and the block moved in one direction once per
// iteration of the benchmark.
//
//   PacedTransfer run(kUpload, name, 115200);
//   if (!run.Ready(state) || !run.Run(state) || !RulesKept(state, run.rig())) return;
//   Report(state, run.PerJobRow(0.98));
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "BenchJobs.h"
#include "BenchReport.h"
#include "BenchRig.h"

namespace kivbench {

class PacedTransfer {
 public:
  // The block has the run's transfer size; `options` may adjust the station
  // and the manager (paceBaud and setup are set here).
  PacedTransfer(Direction direction, Bytes name, uint32_t baud, RigOptions options = {});
  PacedTransfer(const PacedTransfer&) = delete;
  PacedTransfer& operator=(const PacedTransfer&) = delete;

  // False, with the rig's error reported on the state, when it is not ready.
  bool Ready(benchmark::State& state) const;
  BenchRig& rig() { return *rig_; }

  // Forgets the traffic so far, then moves the block once per iteration; a
  // download counts once the station holds the block (in CRC mode nothing
  // acknowledges its last segment: the station may still be taking it when
  // the call returns). False, reported on the state, when one failed.
  bool Run(benchmark::State& state);

  const Bytes& Block() const { return block_; }
  double WallMs() const { return wallMs_; }
  uint32_t Jobs() const { return jobs_; }
  const LineTally& Tally() const { return tally_; }
  // The line time of the run's bytes and the pauses the timing mandates (ms).
  double BoundMs() const;
  // Per transfer: the wall time against BoundMs(), met at ratio >= target.
  Row PerJobRow(double target) const;

 private:
  bool Stored();

  Direction direction_;
  Bytes name_;
  uint32_t baud_;
  Bytes block_;
  std::unique_ptr<BenchRig> rig_;
  double wallMs_ = 0;
  uint32_t jobs_ = 0;
  LineTally tally_;
};

}  // namespace kivbench
