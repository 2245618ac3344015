#include "BenchRig.h"

#include "ConfigData.h"
#include "SerialPort.h"

namespace kivbench {

namespace {

constexpr int kPortNumber = 6;  // "COM7"
constexpr uint8_t kStationAddress = 2;
constexpr uint8_t kSd1 = 0x10;

}  // namespace

void UseBenchTiming(TimingData& t) {
  t.idleSleep = 1;
  t.lockTimeout = 1000;
  t.ackTimeout = 1000;
  t.responseTimeout = 1000;
  t.pollInterval = 2;
  t.bodyTimeout = 1000;
  t.sendTimeout = 1000;
  t.statusTimeout = 1000;
}

double LineTally::LineMs(uint32_t baud) const {
  if (baud == 0) return 0.0;
  return static_cast<double>(masterBytes + stationBytes) * 11000.0 / static_cast<double>(baud);
}

BenchRig::BenchRig(RigOptions options) : options_(options) {
  kivsim::StationOptions so;
  so.address = kStationAddress;
  so.expectedMaster = 0;
  so.paceBaud = options_.paceBaud;
  so.busyPolls = options_.busyPolls;
  // The last-FC byte is process-wide and earlier benchmarks moved it: the
  // station takes the first FC as it comes and checks the rule from there.
  so.freshMaster = false;
  station_ = std::make_unique<kivsim::Station>(so);
  const std::string path = station_->OpenPty();
  if (path.empty()) {
    error_ = "the station could not open a pseudo-terminal";
    return;
  }
  KivMapComPort(kPortNumber, path.c_str());
  station_->Start();

  manager_ = std::make_unique<CKivManager>();
  if (!options_.connect) return;
  ConfigData* config = nullptr;
  manager_->GetPointerToConfigData(&config);
  if (!options_.libraryTiming) UseBenchTiming(*config->timing);
  config->comConfig->portNumber = kPortNumber;
  config->comConfig->baudRateIndex = 4;  // 115200
  config->comConfig->parityIndex = 0;    // a pseudo-terminal has no parity
  if (manager_->EstablishConnection() != 0) {
    error_ = "EstablishConnection failed with " + std::to_string(manager_->GetLastKivError());
  }
}

BenchRig::~BenchRig() {
  if (manager_) manager_->EndConnection();
  manager_.reset();
  if (station_) station_->Stop();
  KivMapComPort(kPortNumber, nullptr);
}

std::string BenchRig::ComName() const {
  return "COM" + std::to_string(kPortNumber + 1);
}

void BenchRig::ClearTally() {
  station_->ClearLog();
  requestBase_ = station_->RequestCount();
}

LineTally BenchRig::Tally() const {
  LineTally tally;
  for (const kivsim::LoggedFrame& frame : station_->Log()) {
    if (frame.fromMaster) {
      tally.masterBytes += frame.bytes.size();
      if (frame.bytes.size() == 6 && frame.bytes[0] == kSd1) ++tally.polls;
    } else {
      tally.stationBytes += frame.bytes.size();
    }
  }
  tally.requests = station_->RequestCount() - requestBase_;
  return tally;
}

std::string BenchRig::Violations() const {
  std::string out;
  for (const kivsim::Violation& v : station_->Violations()) out += v.rule + ": " + v.detail + "\n";
  return out;
}

}  // namespace kivbench
