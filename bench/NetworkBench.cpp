// Block transfers over a tcp:// port through ser2net to the paced station's
// pseudo-terminal, on loopback: the same bound as the direct rows (the line
// time of the bytes and the mandated pauses), so that the ratio shows what the
// device server and the network backend cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchRig.h"
#include "JobData.h"
#include "KivManager.h"
#include "Ser2netProcess.h"

namespace kivbench {

namespace {

constexpr uint32_t kBaud = 115200;
constexpr double kNetworkTarget = 0.97;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum Direction { kUpload, kTargetDriven, kMasterDriven };

const Bytes& BlockName() {
  static const Bytes name{'N', 'E', 'T'};
  return name;
}

bool Transfer(CKivManager& manager, Direction direction, Bytes& block) {
  static uint8_t noText[1] = {0};
  JobData job(direction == kUpload
                  ? kJobUpload
                  : (direction == kTargetDriven ? kJobMMDownload : kJobMSDownload));
  job.masterAddress = 0;
  job.stationAddress = 2;
  job.data.transfer.blockName = const_cast<uint8_t*>(BlockName().data());
  job.data.transfer.blockNameLength = static_cast<uint8_t>(BlockName().size());
  if (direction == kUpload) {
    if (manager.Upload(&job) != 0) return false;
    const JobData::Transfer& t = job.data.transfer;
    return t.blockData != nullptr && t.blockDataLength == block.size() &&
           std::equal(block.begin(), block.end(), t.blockData);
  }
  job.data.transfer.blockData = block.data();
  job.data.transfer.blockDataLength = static_cast<uint32_t>(block.size());
  job.data.transfer.lengthText = noText;
  job.data.transfer.lengthTextLength = 0;
  return direction == kTargetDriven ? manager.MM_Download(&job) == 0
                                    : manager.MS_Download(&job) == 0;
}

void BM_NetworkTransfer(benchmark::State& state, Direction direction) {
  Bytes block(RunScale().transferBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  RigOptions options;
  options.paceBaud = kBaud;
  options.connect = false;
  options.setup = [&](kivsim::Station& s) {
    s.SetBlock(BlockName(), direction == kUpload ? block : Bytes{});
  };
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  kivtest::Ser2net server(rig.station().Path(), kivtest::Ser2net::Accepter::kRaw);
  if (!server.Ready()) {
    state.SkipWithError("ser2net did not start (scripts/setup installs it)");
    return;
  }
  // The rig's COM port, mapped to the device server instead of the pty.
  const int portNumber = std::stoi(rig.ComName().substr(3)) - 1;
  const std::string path = "tcp://127.0.0.1:" + std::to_string(server.Port());
  KivMapComPort(portNumber, path.c_str());
  if (rig.manager().EstablishConnection() != 0) {
    state.SkipWithError(
        ("EstablishConnection failed with " + std::to_string(rig.manager().GetLastKivError()))
            .c_str());
    return;
  }
  rig.ClearTally();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!Transfer(rig.manager(), direction, block) ||
        (direction != kUpload && rig.station().GetBlock(BlockName()) != block)) {
      state.SkipWithError("the transfer failed");
      return;
    }
  }
  const double wallMs = MsSince(start);
  rig.manager().EndConnection();
  const auto jobs = static_cast<uint32_t>(state.iterations());
  const LineTally tally = rig.Tally();
  Row row;
  row.unit = "ms";
  row.figure = wallMs / jobs;
  row.bound = (tally.LineMs(kBaud) + tally.PausesMs(rig.timing(), jobs)) / jobs;
  row.ratio = row.bound / row.figure;
  row.met = row.ratio >= kNetworkTarget;
  row.target = "ratio >= 0.97";
  Report(state, row);
  state.counters["requests"] = static_cast<double>(tally.requests) / jobs;
}

}  // namespace

void RegisterNetworkBenchmarks() {
  struct Case {
    const char* name;
    Direction direction;
  };
  for (const Case& c : {Case{"Upload", kUpload}, Case{"TargetDrivenDownload", kTargetDriven},
                        Case{"MasterDrivenDownload", kMasterDriven}}) {
    const std::string name = std::string("Transfer/") + c.name + "/tcp-ser2net-115200";
    benchmark::RegisterBenchmark(name.c_str(), BM_NetworkTransfer, c.direction)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace kivbench
