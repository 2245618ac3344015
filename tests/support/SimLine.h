// End-to-end fixture: a simulated station on a fresh pseudo-terminal, mapped
// to a COM port number, the library's serial port opened on it, and a
// ConfigData with small timing values so that tests run fast.
//
//   kivtest::SimLine line;                    // station at address 2, plain mode
//   ASSERT_TRUE(line.Ready()) << line.Error();
//   line.station().AddFault(kivsim::Fault::Busy(2));
//   ... run telegrams or a service on line.port(), line.config() ...
//   EXPECT_NO_VIOLATIONS(line);
//
// Tests that let the manager open the line themselves pass openPort = false
// and use portNumber() / the config's comConfig->portNumber.
// Link with kivsim_core and kiv_internal (or the layers you need).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "SerialPort.h"
#include "Station.h"
#include "TestHex.h"

namespace kivtest {

// Timing values for tests: short timeouts (200 ms), 2 ms between polls.
inline void UseFastTiming(ConfigData& config) {
  TimingData& t = *config.timing;
  t.idleSleep = 5;
  t.lockTimeout = 200;
  t.ackTimeout = 200;
  t.responseTimeout = 200;
  t.pollInterval = 2;
  t.bodyTimeout = 200;
  t.sendTimeout = 200;
  t.statusTimeout = 200;
  t.modemStatusTimeout = 200;
  t.modemResponseTimeout = 200;
  t.modemPollInterval = 2;
  t.modemConnectTimeout = 500;
  t.modemHangupTimeout = 500;
}

struct LineOptions {
  kivsim::Station::Options station;
  // Modem line in CRC mode on both sides (the station's crcMode is set too).
  bool crcMode = false;
  bool openPort = true;
  int portNumber = 6;  // "COM7"
  bool startStation = true;
};

class SimLine {
 public:
  explicit SimLine(LineOptions options = {}) : options_(options) {
    if (options_.crcMode) options_.station.crcMode = true;
    station_ = std::make_unique<kivsim::Station>(options_.station);
    path_ = station_->OpenPty();
    if (path_.empty()) {
      error_ = "the station could not open a pseudo-terminal";
      return;
    }
    KivMapComPort(options_.portNumber, path_.c_str());
    UseFastTiming(config_);
    config_.comConfig->portNumber = options_.portNumber;
    if (options_.crcMode) {
      config_.comConfig->modem = true;
      config_.comConfig->modemConfig->linkMode = 0;
    }
    if (options_.openPort) {
      kiv::platform::SystemError code = 0;
      port_ = kiv::platform::SerialPort::Open(ComName().c_str(), &code);
      if (port_ == nullptr) {
        error_ = "opening " + ComName() + " (" + path_ + ") failed with " + std::to_string(code);
        return;
      }
    }
    if (options_.startStation) station_->Start();
  }

  ~SimLine() {
    station_->Stop();
    delete port_;
    KivMapComPort(options_.portNumber, nullptr);
  }

  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  kivsim::Station& station() { return *station_; }
  kiv::platform::SerialPort* port() { return port_; }
  ConfigData* config() { return &config_; }
  int portNumber() const { return options_.portNumber; }
  std::string ComName() const { return "COM" + std::to_string(options_.portNumber + 1); }
  const std::string& path() const { return path_; }

  // The frames the master wrote, in order (hex), and the FCs of its SD2 and
  // SD1 frames.
  std::vector<Bytes> MasterFrames() const {
    std::vector<Bytes> out;
    for (const auto& f : station_->Log())
      if (f.fromMaster) out.push_back(f.bytes);
    return out;
  }
  std::vector<uint8_t> MasterFcs() const {
    std::vector<uint8_t> out;
    for (const auto& f : MasterFrames()) {
      if (f.size() >= 7 && f[0] == 0x68) out.push_back(f[6]);
      if (f.size() == 6 && f[0] == 0x10) out.push_back(f[3]);
    }
    return out;
  }
  size_t CountMasterFrames(uint8_t startDelimiter) const {
    size_t n = 0;
    for (const auto& f : MasterFrames())
      if (!f.empty() && f[0] == startDelimiter) ++n;
    return n;
  }

  // The station stays silent after acknowledging; the first poll is answered
  // with `answer` instead, made up from the request's PDU reference (bytes 11
  // and 12) and then repaired (LE and FCS), so that a test can hand the master
  // a frame that no built-in fault produces.
  void AnswerFirstPollWith(Bytes answer) { AnswerPollsWith({std::move(answer)}); }

  // As AnswerFirstPollWith, for one request after the other: the first poll
  // after the k-th request is answered with answers[k] (its PDU reference,
  // LE and FCS repaired); later requests stay unanswered.
  void AnswerPollsWith(std::vector<Bytes> answers) {
    station_->SetAppHook([](const kivsim::Request&) {
      kivsim::Answer a;
      a.silent = true;
      return std::optional<kivsim::Answer>(a);
    });
    kivsim::Station* station = station_.get();
    struct State {
      std::array<uint8_t, 2> ref{};
      size_t next = 0;
      bool armed = false;
    };
    auto state = std::make_shared<State>();
    station->SetFrameHandler(
        [station, state, answers = std::move(answers)](const kivsim::LoggedFrame& f) {
          if (!f.fromMaster || f.bytes.empty()) return;
          if (f.bytes[0] == 0x68 && f.bytes.size() > 12) {
            state->ref = {f.bytes[11], f.bytes[12]};
            state->armed = true;
          } else if (f.bytes[0] == 0x10 && state->armed && state->next < answers.size()) {
            state->armed = false;
            Bytes frame = answers[state->next++];
            if (frame.size() > 12) {
              frame[11] = state->ref[0];
              frame[12] = state->ref[1];
            }
            station->Inject(RepairFrame(frame));
          }
        });
  }

  // Every rule the master broke, one per line; empty when none.
  std::string ViolationText() const {
    std::string out;
    for (const auto& v : station_->Violations()) out += v.rule + ": " + v.detail + "\n";
    return out;
  }

 private:
  LineOptions options_;
  std::unique_ptr<kivsim::Station> station_;
  std::string path_;
  std::string error_;
  ConfigData config_;
  kiv::platform::SerialPort* port_ = nullptr;
};

}  // namespace kivtest

#define EXPECT_NO_VIOLATIONS(line) EXPECT_EQ((line).ViolationText(), "")
