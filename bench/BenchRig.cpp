#include "BenchRig.h"

#include <unistd.h>

#include "SerialPort.h"

namespace kivbench {

namespace {

constexpr uint8_t kStationAddress = 2;
constexpr uint8_t kSd1 = 0x10;
constexpr uint8_t kSd2 = 0x68;
constexpr uint8_t kPollFcA = 0x5C;
constexpr uint8_t kPollFcB = 0x7C;
constexpr double kFirstPollPauseMs = 5.0;

// Commands to the station's child process, one byte each.
constexpr char kCmdClear = 'c';
constexpr char kCmdTally = 't';
constexpr char kCmdViolations = 'v';

// Format on the pipe: a 4-byte length in native byte order, then the characters. "/dev/pts/3"
// takes 14 bytes; an empty string is just the length.
bool WriteString(int fd, const std::string& s) {
  const auto size = static_cast<uint32_t>(s.size());
  return WriteAll(fd, &size, sizeof size) && WriteAll(fd, s.data(), s.size());
}

bool ReadString(int fd, std::string& s) {
  uint32_t size = 0;
  if (!ReadAll(fd, &size, sizeof size)) return false;
  s.assign(size, '\0');
  return ReadAll(fd, s.data(), size);
}

// Station frames leave afterRequest alone, so an acknowledgement between request and poll does not
// hide a first poll. SD2, station reply, poll, station reply, poll gives polls 2 and firstPolls 1.
LineTally TallyOf(const kivsim::Station& station, uint32_t requestBase) {
  LineTally tally;
  bool afterRequest = false;
  for (const kivsim::LoggedFrame& frame : station.Log()) {
    if (!frame.fromMaster) {
      tally.stationBytes += frame.bytes.size();
      continue;
    }
    tally.masterBytes += frame.bytes.size();
    const bool poll = frame.bytes.size() == 6 && frame.bytes[0] == kSd1 &&
                      (frame.bytes[3] == kPollFcA || frame.bytes[3] == kPollFcB);
    if (poll) {
      ++tally.polls;
      if (afterRequest) ++tally.firstPolls;
    }
    afterRequest = !frame.bytes.empty() && frame.bytes[0] == kSd2;
  }
  // The station's request count runs on when the log is cleared, so the count at the last clear is
  // subtracted.
  tally.requests = station.RequestCount() - requestBase;
  return tally;
}

std::string ViolationsOf(const kivsim::Station& station) {
  std::string out;
  for (const kivsim::Violation& v : station.Violations()) out += v.rule + ": " + v.detail + "\n";
  return out;
}

// The child's life: serve, answer the parent's commands, end when the parent
// closes its end of the command pipe.
[[noreturn]] void ServeForParent(const kivsim::StationOptions& so,
                                 const std::function<void(kivsim::Station&)>& setup, int commands,
                                 int replies) {
  // Built after the fork, so the station's threads run in the child. setup works on the child's
  // copy of memory: what it stores in captured variables does not reach the parent.
  kivsim::Station station(so);
  if (setup) setup(station);
  const std::string path = station.OpenPty();
  if (!path.empty()) station.Start();
  // Sent even when empty: the parent is blocked waiting for it and takes an empty path as the
  // failure.
  WriteString(replies, path);
  uint32_t base = 0;
  char command = 0;
  while (!path.empty() && ReadAll(commands, &command, 1)) {
    if (command == kCmdClear) {
      station.ClearLog();
      base = station.RequestCount();
      // Echoed so that ClearTally returns only once the log is empty; otherwise the next job's
      // first frames could be wiped too.
      WriteAll(replies, &command, 1);
    } else if (command == kCmdTally) {
      const LineTally tally = TallyOf(station, base);
      WriteAll(replies, &tally, sizeof tally);
    } else if (command == kCmdViolations) {
      WriteString(replies, ViolationsOf(station));
    }
  }
  station.Stop();
  // Not exit(): that would run handlers inherited from the parent and could flush its buffered
  // output a second time.
  _exit(0);
}

}  // namespace

void UseBenchTiming(TimingData& t) {
  // The timeouts leave room at 9600 baud: a 255-byte frame takes 255 * 11000 / 9600, about 292 ms.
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
  // 11 bits per character times 1000 ms per second: 96 bytes at 9600 baud take 110 ms.
  return static_cast<double>(masterBytes + stationBytes) * 11000.0 / static_cast<double>(baud);
}

double LineTally::PausesMs(const TimingData& timing, uint32_t jobs) const {
  // The comparison keeps the unsigned subtraction from wrapping. With pollInterval 2 and idleSleep
  // 1, 3 polls of which 1 is first, in 1 job, give 5 + 2 * 2 + 1 = 10 ms.
  const double later = polls > firstPolls ? polls - firstPolls : 0;
  return firstPolls * kFirstPollPauseMs + later * timing.pollInterval +
         static_cast<double>(jobs) * timing.idleSleep;
}

BenchRig::BenchRig(RigOptions options) : options_(std::move(options)) {
  kivsim::StationOptions so;
  so.address = kStationAddress;
  so.expectedMaster = 0;
  so.paceBaud = options_.paceBaud;
  so.busyPolls = options_.busyPolls;
  // The frame counts belong to the line: every rig's master starts fresh.
  so.freshMaster = true;
  if (options_.stationOptions) options_.stationOptions(so);
  std::string path;
  if (options_.ownProcess) {
    if (!StartChild(so)) return;
    if (!ReadString(child_.FromChild(), path) || path.empty()) {
      error_ = "the station's process could not open a pseudo-terminal";
      return;
    }
  } else {
    station_ = std::make_unique<kivsim::Station>(so);
    if (options_.setup) options_.setup(*station_);
    path = station_->OpenPty();
    if (path.empty()) {
      error_ = "the station could not open a pseudo-terminal";
      return;
    }
    station_->Start();
  }
  KivMapComPort(options_.portNumber, path.c_str());
  devicePath_ = path;

  manager_ = std::make_unique<CKivManager>();
  manager_->SetIndependent(options_.independent);
  manager_->GetPointerToConfigData(&config_);
  if (!options_.libraryTiming) UseBenchTiming(*config_->timing);
  if (options_.idleSleep >= 0) config_->timing->idleSleep = options_.idleSleep;
  config_->comConfig->portNumber = options_.portNumber;
  config_->comConfig->baudRateIndex = options_.paceBaud == 9600 ? 0 : 4;  // else 115200
  config_->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
  if (options_.configure) options_.configure(*config_);
  if (!options_.connect) return;
  if (manager_->EstablishConnection() != 0) {
    error_ = "EstablishConnection failed with " + std::to_string(manager_->GetLastKivError());
  }
}

bool BenchRig::StartChild(const kivsim::StationOptions& so) {
  error_ = child_.Start(
      [&](int commands, int replies) { ServeForParent(so, options_.setup, commands, replies); });
  return error_.empty();
}

char BenchRig::Ask(char command, void* reply, size_t size) const {
  if (!child_.Send(&command, 1) || !child_.Receive(reply, size)) return 0;
  return command;
}

std::string BenchRig::AskString(char command) const {
  std::string s;
  if (!child_.Send(&command, 1) || !ReadString(child_.FromChild(), s)) {
    return "the station's process did not answer\n";
  }
  return s;
}

BenchRig::~BenchRig() {
  if (manager_) manager_->EndConnection();
  manager_.reset();
  if (station_) station_->Stop();
  child_.Stop();
  KivMapComPort(options_.portNumber, nullptr);
}

std::string BenchRig::ComName() const {
  return "COM" + std::to_string(options_.portNumber + 1);
}

void BenchRig::ClearTally() {
  if (child_.Running()) {
    char done = 0;
    Ask(kCmdClear, &done, 1);
    return;
  }
  station_->ClearLog();
  requestBase_ = station_->RequestCount();
}

LineTally BenchRig::Tally() const {
  if (child_.Running()) {
    LineTally tally;
    Ask(kCmdTally, &tally, sizeof tally);
    return tally;
  }
  return TallyOf(*station_, requestBase_);
}

std::string BenchRig::Violations() const {
  return child_.Running() ? AskString(kCmdViolations) : ViolationsOf(*station_);
}

}  // namespace kivbench
