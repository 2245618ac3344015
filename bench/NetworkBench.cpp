// Block transfers over a tcp:// port through ser2net to the paced station's
// pseudo-terminal, on loopback: the same bound as the direct rows (the line
// time of the bytes and the mandated pauses), so that the ratio shows what the
// device server and the network backend cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "BenchJobs.h"
#include "BenchReport.h"
#include "BenchRig.h"
#include "KivManager.h"
#include "PacedTransfer.h"
#include "Ser2netProcess.h"

namespace kivbench {

namespace {

constexpr uint32_t kBaud = 115200;
constexpr double kNetworkTarget = 0.97;

const Bytes& BlockName() {
  static const Bytes name{'N', 'E', 'T'};
  return name;
}

void BM_NetworkTransfer(benchmark::State& state, Direction direction) {
  RigOptions options;
  options.connect = false;
  PacedTransfer run(direction, BlockName(), kBaud, options);
  if (!run.Ready(state)) return;
  BenchRig& rig = run.rig();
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
  if (!run.Run(state)) return;
  rig.manager().EndConnection();
  Report(state, run.PerJobRow(kNetworkTarget));
  state.counters["requests"] = static_cast<double>(run.Tally().requests) / run.Jobs();
}

}  // namespace

void RegisterNetworkBenchmarks() {
  for (const Direction d : {kUpload, kTargetDriven, kMasterDriven}) {
    const std::string name = std::string("Transfer/") + DirectionName(d) + "/tcp-ser2net-115200";
    benchmark::RegisterBenchmark(name.c_str(), BM_NetworkTransfer, d)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace kivbench
