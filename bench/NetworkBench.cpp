// Block transfers over a tcp:// port through ser2net to the paced station's
// pseudo-terminal, on loopback: the same bound as the direct rows (the line
// time of the bytes and the mandated pauses), so that the ratio shows what the
// device server and the network backend cost. And the CPU the library spends
// per KiB of an upload on the pty itself, over tcp:// and over rfc2217://
// (the station and ser2net in processes of their own).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

// A network port costs at most this many times a pty's CPU per KiB.
constexpr double kCpuFactor = 2.0;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

enum class Path { kPty, kTcp, kRfc2217 };

// The pty's figure of this run, the bound of the network rows.
double gPtyCpuPerKiB = 0;

void BM_UploadCpuPerKiB(benchmark::State& state, Path path) {
  Bytes block = MakeBlock(RunScale().transferBytes);
  RigOptions options;
  options.paceBaud = kBaud;
  options.ownProcess = true;
  options.connect = false;
  options.setup = [&](kivsim::Station& s) { s.SetBlock(BlockName(), block); };
  BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  std::unique_ptr<kivtest::Ser2net> server;
  if (path != Path::kPty) {
    server = std::make_unique<kivtest::Ser2net>(
        rig.DevicePath(), path == Path::kTcp ? kivtest::Ser2net::Accepter::kRaw
                                             : kivtest::Ser2net::Accepter::kRfc2217);
    if (!server->Ready()) {
      state.SkipWithError("ser2net did not start (scripts/setup installs it)");
      return;
    }
    const int portNumber = std::stoi(rig.ComName().substr(3)) - 1;
    const std::string url = std::string(path == Path::kTcp ? "tcp://" : "rfc2217://") +
                            "127.0.0.1:" + std::to_string(server->Port());
    KivMapComPort(portNumber, url.c_str());
  }
  if (rig.manager().EstablishConnection() != 0) {
    state.SkipWithError("EstablishConnection failed");
    return;
  }
  double cpu = 0;
  double bytes = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    if (!Transfer(rig.manager(), kUpload, BlockName(), block)) {
      state.SkipWithError("the upload failed");
      return;
    }
    cpu += CpuSeconds() - before;
    bytes += static_cast<double>(block.size());
  }
  rig.manager().EndConnection();
  Row row;
  row.unit = "ms/KiB";
  row.figure = cpu * 1000.0 / (bytes / 1024.0);
  if (path == Path::kPty) {
    gPtyCpuPerKiB = row.figure;
    row.bound = row.figure;
    row.ratio = 1;
  } else if (gPtyCpuPerKiB > 0) {
    row.bound = kCpuFactor * gPtyCpuPerKiB;
    row.ratio = row.figure / gPtyCpuPerKiB;
    row.met = row.figure <= row.bound;
    row.target = "CPU per KiB <= 2 x the pty's";
  }
  Report(state, row);
  state.counters["cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

}  // namespace

void RegisterNetworkBenchmarks() {
  for (const auto& [name, path] : {std::pair{"pty", Path::kPty}, std::pair{"tcp", Path::kTcp},
                                   std::pair{"rfc2217", Path::kRfc2217}}) {
    const std::string row = std::string("Transfer/Upload/cpu-per-kib/") + name + "-115200";
    benchmark::RegisterBenchmark(row.c_str(), BM_UploadCpuPerKiB, path)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const Direction d : {kUpload, kTargetDriven, kMasterDriven}) {
    const std::string name = std::string("Transfer/") + DirectionName(d) + "/tcp-ser2net-115200";
    benchmark::RegisterBenchmark(name.c_str(), BM_NetworkTransfer, d)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace kivbench
