/*
 * Times block transfers on a paced line against the time their bytes and pauses need. The
 * constructor prepares the station's block, Run() records wall time, job count and traffic, and
 * PerJobRow() divides by that count, so it needs a successful Run() first.
 */
#include "PacedTransfer.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace kivbench {

namespace {

// How long a download's last segment may take to reach the station's block.
constexpr int kStoredWaitMs = 2000;

}  // namespace

PacedTransfer::PacedTransfer(Direction direction, Bytes name, uint32_t baud, RigOptions options)
    : direction_(direction),
      name_(std::move(name)),
      baud_(baud),
      block_(MakeBlock(RunScale().transferBytes)) {
  options.paceBaud = baud;
  // Reads members through this, so they are set before the rig is built; a download starts from an
  // empty block.
  options.setup = [this](kivsim::Station& s) {
    s.SetBlock(name_, direction_ == kUpload ? block_ : Bytes{});
  };
  rig_ = std::make_unique<BenchRig>(std::move(options));
}

bool PacedTransfer::Ready(benchmark::State& state) const {
  if (rig_->Ready()) return true;
  state.SkipWithError(rig_->Error().c_str());
  return false;
}

bool PacedTransfer::Run(benchmark::State& state) {
  BenchRig& rig = *rig_;
  rig.ClearTally();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!Transfer(rig.manager(), direction_, name_, block_) ||
        (direction_ != kUpload && !Stored())) {
      state.SkipWithError("the transfer failed");
      return false;
    }
  }
  // Includes a download's wait in Stored(); a failed run returns earlier and keeps the previous
  // results.
  wallMs_ = MsSince(start);
  jobs_ = static_cast<uint32_t>(state.iterations());
  tally_ = rig.Tally();
  return true;
}

bool PacedTransfer::Stored() {
  kivsim::Station& station = rig_->station();
  return station.WaitUntil([&] { return station.GetBlock(name_) == block_; }, kStoredWaitMs);
}

double PacedTransfer::BoundMs() const {
  return tally_.LineMs(baud_) + tally_.PausesMs(rig_->timing(), jobs_);
}

Row PacedTransfer::PerJobRow(double target) const {
  Row row;
  row.unit = "ms";
  row.figure = wallMs_ / jobs_;
  row.bound = BoundMs() / jobs_;
  // A bound of 990 ms against 1000 ms measured gives 0.99, which meets a target of 0.98.
  row.ratio = row.bound / row.figure;
  row.met = row.ratio >= target;
  char text[32];
  std::snprintf(text, sizeof text, "ratio >= %.2f", target);
  row.target = text;
  return row;
}

}  // namespace kivbench
