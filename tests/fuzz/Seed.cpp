// Records the seed corpus of the fuzz targets: the jobs of the service
// targets, on a direct line and in CRC mode, and the modem dialogue, run by
// the real library against the simulator on pseudo-terminals. What the
// station sent becomes an input of the master's target (FuzzFormat.h), what
// the master sent an input of the station's target (StationTarget.cpp).
//
//   kiv_fuzz_seed OUTDIR      writes OUTDIR/master/* and OUTDIR/station/*
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "FuzzFormat.h"
#include "FuzzJobs.h"
#include "KivManager.h"
#include "SerialPort.h"
#include "Station.h"

namespace {

using kivfuzz::Bytes;
using kivsim::LoggedFrame;

constexpr int kPort = 9;  // "COM10"

void FastTiming(ConfigData& config) {
  TimingData& t = *config.timing;
  t.idleSleep = 5;
  t.lockTimeout = 200;
  for (TimingValue* v : {&t.ackTimeout, &t.responseTimeout, &t.bodyTimeout, &t.sendTimeout,
                         &t.statusTimeout, &t.modemStatusTimeout, &t.modemResponseTimeout})
    *v = 300;
  t.pollInterval = 2;
  t.modemPollInterval = 2;
  t.modemConnectTimeout = 500;
  t.modemHangupTimeout = 500;
}

kivsim::Station::Options StationOptions(bool crc, bool modem) {
  kivsim::Station::Options o;
  o.address = kivfuzz::kStation;
  o.crcMode = crc;
  o.modem = modem;
  o.freshMaster = false;  // one process runs many masters' jobs
  return o;
}

void Stock(kivsim::Station& station) {
  station.SetVar(Bytes{0x10, 0x08, 0, 1, 0, 0, 0, 0, 0, 0}, Bytes{0x12, 0x34}, 4);
  station.SetVar(Bytes{0x10, 0x08, 0, 2, 0, 0, 0, 0, 0, 0}, Bytes{0x56}, 9);  // counts bytes
  Bytes block(500);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 3);
  station.SetBlock(Bytes(std::begin(kivfuzz::kBlockName), std::end(kivfuzz::kBlockName)), block);
}

// One job of a service target on a fresh line; the frames of both sides.
std::vector<LoggedFrame> RecordJob(kivfuzz::Target target, uint8_t variant, bool crc) {
  kivsim::Station station(StationOptions(crc, false));
  const std::string path = station.OpenPty();
  if (path.empty()) return {};
  Stock(station);
  KivMapComPort(kPort, path.c_str());
  station.Start();
  ConfigData config;
  FastTiming(config);
  config.comConfig->modem = crc;
  config.comConfig->modemConfig->linkMode = crc ? 0 : 1;
  kiv::platform::SerialPort* port =
      kiv::platform::SerialPort::Open(("COM" + std::to_string(kPort + 1)).c_str(), nullptr);
  if (port != nullptr) {
    kivfuzz::JobInputs in(target, variant);
    uint32_t code = 0;
    const int result = kivfuzz::ExecuteJob(in, port, &config, &code);
    if (result != 0) std::fprintf(stderr, "target %d: result %d, code %u\n", target, result, code);
    delete port;
  }
  station.Stop();
  KivMapComPort(kPort, nullptr);
  return station.Log();
}

// The modem dialogue of a manager that opens and closes a modem line.
std::vector<LoggedFrame> RecordDialogue() {
  kivsim::Station station(StationOptions(false, true));
  const std::string path = station.OpenPty();
  if (path.empty()) return {};
  KivMapComPort(kPort, path.c_str());
  station.Start();
  {
    CKivManager manager;
    ConfigData* config = nullptr;
    manager.GetPointerToConfigData(&config);
    FastTiming(*config);
    config->comConfig->portNumber = kPort;
    config->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
    config->comConfig->modem = true;
    std::strcpy(config->comConfig->modemConfig->dialCommand, "ATD0123\r");
    if (manager.EstablishConnection() == 0) manager.EndConnection();
  }
  station.Stop();
  KivMapComPort(kPort, nullptr);
  return station.Log();
}

bool WholeSd2(const Bytes& b, bool crc) {
  return b.size() >= 4 + kivfuzz::kOffsetFc && b[0] == kivsim::kSd2 && b[3] == kivsim::kSd2 &&
         b[1] == b[2] && b.size() == size_t{b[1]} + 6 + (crc ? 2 : 0);
}

// The master's input: what the station sent after each write of the master,
// one chunk per frame (handed over together), an SD2 frame wrapped, with its
// PDU reference taken from the master's request when it echoed that.
Bytes MasterInput(kivfuzz::Target target, bool crc, bool modem, const std::vector<LoggedFrame>& log,
                  size_t skipChunks = 0) {
  struct Chunk {
    std::vector<Bytes> frames;
    uint8_t ref[2] = {0, 0};
  };
  std::vector<Chunk> chunks;
  uint8_t ref[2] = {0, 0};
  for (const LoggedFrame& f : log) {
    if (f.fromMaster) {
      if (f.bytes.size() > kivfuzz::kOffsetPduRef + 1 && f.bytes[0] == kivsim::kSd2) {
        ref[0] = f.bytes[kivfuzz::kOffsetPduRef];
        ref[1] = f.bytes[kivfuzz::kOffsetPduRef + 1];
      }
      chunks.emplace_back();
      chunks.back().ref[0] = ref[0];
      chunks.back().ref[1] = ref[1];
    } else if (!chunks.empty()) {
      chunks.back().frames.push_back(f.bytes);
    }
  }
  const auto mode = crc ? kivfuzz::kModemCrc : modem ? kivfuzz::kModemPlain : kivfuzz::kDirect;
  Bytes input{static_cast<uint8_t>(target), static_cast<uint8_t>(mode)};
  for (size_t i = skipChunks; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (c.frames.empty()) kivfuzz::AppendChunk(input, 0, nullptr, 0);
    for (size_t k = 0; k < c.frames.size(); ++k) {
      const Bytes& b = c.frames[k];
      uint8_t control = k + 1 < c.frames.size() ? kivfuzz::kWithNext : 0;
      if (!WholeSd2(b, crc)) {
        kivfuzz::AppendChunk(input, control, b.data(), b.size());
        continue;
      }
      control |= kivfuzz::kWrap;
      if (b[kivfuzz::kOffsetPduRef] == c.ref[0] && b[kivfuzz::kOffsetPduRef + 1] == c.ref[1])
        control |= kivfuzz::kEchoPduRef;
      const size_t end = size_t{b[1]} + 4;  // the FCS
      kivfuzz::AppendChunk(input, control, b.data() + kivfuzz::kOffsetFc, end - kivfuzz::kOffsetFc);
    }
  }
  return input;
}

// The station's input: the master's frames as they arrived, modem command
// lines with their carriage return.
Bytes StationInput(bool crc, bool modem, const std::vector<LoggedFrame>& log) {
  Bytes input{static_cast<uint8_t>((crc ? 0x01 : 0) | (modem ? 0x02 : 0) | 0x08)};
  for (const LoggedFrame& f : log) {
    if (!f.fromMaster || f.bytes.empty()) continue;
    Bytes b = f.bytes;
    const bool frame = b[0] == kivsim::kSd2 || b[0] == kivsim::kSd1 || b[0] == '+';
    if (modem && !frame) b.push_back('\r');
    for (size_t at = 0; at < b.size(); at += 255) {
      const size_t n = std::min<size_t>(255, b.size() - at);
      input.push_back(static_cast<uint8_t>(n));
      input.insert(input.end(), b.begin() + static_cast<long>(at),
                   b.begin() + static_cast<long>(at + n));
    }
  }
  return input;
}

bool Write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kiv_fuzz_seed OUTDIR\n");
    return 64;
  }
  const std::filesystem::path out(argv[1]);
  std::filesystem::create_directories(out / "master");
  std::filesystem::create_directories(out / "station");

  struct Job {
    const char* name;
    kivfuzz::Target target;
    uint8_t variant;
  };
  // Variants: three variables; two of them written; a block of 213 bytes
  // (two slices) with a length text.
  const Job jobs[] = {
      {"read", kivfuzz::kReadVar, 2},
      {"write", kivfuzz::kWriteVar, 1},
      {"upload", kivfuzz::kUpload, 0},
      {"td-download", kivfuzz::kTargetDrivenDownload, 5 | 8},
      {"ms-download", kivfuzz::kMasterDrivenDownload, 5 | 8},
      {"universal", kivfuzz::kUniversal, 0},
      {"de2", kivfuzz::kDe2, 0},
      {"start", kivfuzz::kProgramStart, 0},
      {"stop", kivfuzz::kProgramStop, 0},
      {"association", kivfuzz::kAssociation, 0},
      {"link-status", kivfuzz::kLinkStatus, 0},
  };
  bool ok = true;
  for (bool crc : {false, true}) {
    const std::string mode = crc ? "-crc" : "-direct";
    for (const Job& job : jobs) {
      if (crc && job.target == kivfuzz::kLinkStatus) continue;  // no status request in CRC mode
      const auto log = RecordJob(job.target, job.variant, crc);
      Bytes master = MasterInput(job.target, crc, false, log);
      master[1] = static_cast<uint8_t>(master[1] | job.variant << 2);
      ok &= Write(out / "master" / (job.name + mode), master);
      ok &= Write(out / "station" / (job.name + mode), StationInput(crc, false, log));
      if (job.target == kivfuzz::kReadVar) {
        // The answer alone, for the telegram target: its first poll takes the
        // place of the request (in CRC mode its first read does).
        ok &= Write(out / "master" / ("telegram" + mode),
                    MasterInput(kivfuzz::kTelegram, crc, false, log, crc ? 0 : 1));
      }
    }
  }
  const auto dialogue = RecordDialogue();
  ok &= Write(out / "master" / "modem-dialogue",
              MasterInput(kivfuzz::kModemDialogue, false, true, dialogue));
  ok &= Write(out / "station" / "modem-dialogue", StationInput(false, true, dialogue));
  return ok ? 0 : 1;
}
