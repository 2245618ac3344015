// Shared pieces of the modem-line tests: a simulated station behind a Hayes
// modem with a manager that dials it, and checks of what went over the line
// in CRC mode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "JobData.h"
#include "KivManager.h"
#include "SimLine.h"
#include "Telegram.h"

namespace modemtest {

using kivtest::Bytes;

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;

inline JobData* Job(JobData& job) {
  job.masterAddress = kMaster;
  job.stationAddress = kStation;
  return &job;
}

// The item bytes the station keys a variable by.
inline Bytes ItemKey(const KivVarAdrBlock& block) {
  Bytes key(size_t{2} + block.addressLength);
  key[0] = block.itemSpec;
  key[1] = block.addressLength;
  std::copy(block.address, block.address + block.addressLength, key.begin() + 2);
  return key;
}

// A copy of a (packed) record member, for the test macros.
template <typename T>
T V(T value) {
  return value;
}

// Everything on the line that breaks CRC mode, one finding per line; empty
// when the log is clean: an SD1 frame or a short acknowledgement from either
// side, or an SD2 frame of either side without a correct trailer. The counts
// of SD2 frames seen from each side go to masterSd2 and stationSd2.
inline std::string CrcModeFindings(const std::vector<kivsim::LoggedFrame>& log,
                                   size_t* masterSd2 = nullptr, size_t* stationSd2 = nullptr) {
  std::string out;
  size_t fromMaster = 0, fromStation = 0;
  for (const kivsim::LoggedFrame& f : log) {
    const char* who = f.fromMaster ? "master" : "station";
    if (f.bytes.empty()) continue;
    const uint8_t first = f.bytes[0];
    if (first == kiv::frame::kSd1 || first == kiv::frame::kSc) {
      out += std::string(who) + " wrote " + kivtest::ToHex(f.bytes) + "\n";
      continue;
    }
    if (first != kiv::frame::kSd2) continue;  // modem commands and responses
    ++(f.fromMaster ? fromMaster : fromStation);
    const size_t length = f.bytes.size() >= 2 ? size_t{f.bytes[1]} + 6 : 0;
    if (length == 0 || f.bytes.size() != length + 2) {
      out += std::string(who) + " SD2 frame of " + std::to_string(f.bytes.size()) +
             " bytes, LE announces " + std::to_string(length) + " + 2\n";
      continue;
    }
    const uint16_t crc = kiv::CalcCrc16(f.bytes.data(), static_cast<uint32_t>(length));
    if (f.bytes[length] != (crc >> 8) || f.bytes[length + 1] != (crc & 0xFF))
      out +=
          std::string(who) + " SD2 frame with a wrong trailer: " + kivtest::ToHex(f.bytes) + "\n";
  }
  if (masterSd2) *masterSd2 = fromMaster;
  if (stationSd2) *stationSd2 = fromStation;
  return out;
}

// A station behind a simulated modem, and a manager that dialled it. CRC mode
// (linkMode 0 on the manager's side, crcMode on the station's) unless the
// test chooses plain mode.
class ModemLine : public ::testing::Test {
 protected:
  void Open(bool crcMode = true, kivsim::StationOptions stationOptions = {}) {
    kivtest::LineOptions options;
    options.openPort = false;
    options.crcMode = crcMode;
    options.station = stationOptions;
    options.station.modem = true;
    line_ = std::make_unique<kivtest::SimLine>(options);
    ASSERT_TRUE(line_->Ready()) << line_->Error();
    manager_.GetPointerToConfigData(&config_);
    kivtest::UseFastTiming(*config_);
    config_->comConfig->portNumber = line_->portNumber();
    config_->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
    config_->comConfig->modem = true;
    config_->comConfig->modemConfig->linkMode = crcMode ? 0 : 1;
    ASSERT_EQ(manager_.EstablishConnection(), 0) << manager_.GetLastKivError();
    ASSERT_TRUE(station().Modem().connected);
  }

  void TearDown() override { manager_.EndConnection(); }

  // Asserts a clean CRC-mode line: no broken rule, no SD1 frame or short
  // acknowledgement, a correct trailer on every SD2 frame both ways, and at
  // least one SD2 frame in each direction.
  void ExpectCleanCrcLine() {
    EXPECT_NO_VIOLATIONS(*line_);
    size_t fromMaster = 0, fromStation = 0;
    EXPECT_EQ(CrcModeFindings(station().Log(), &fromMaster, &fromStation), "");
    EXPECT_GT(fromMaster, 0u);
    EXPECT_GT(fromStation, 0u);
  }

  kivtest::SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }
  CKivManager& manager() { return manager_; }
  ConfigData& config() { return *config_; }

 private:
  // Declared before the manager: the manager closes its port on the station's
  // pseudo-terminal before the station goes.
  std::unique_ptr<kivtest::SimLine> line_;
  CKivManager manager_;
  ConfigData* config_ = nullptr;
};

}  // namespace modemtest
