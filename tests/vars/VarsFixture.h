// Shared pieces of the variable tests: item addresses, a simulated station on
// a pseudo-terminal, a manager connected to it (success paths) and a service
// run directly on the test's own port (failure paths, without the manager's
// pause after a failed job).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ConfigData.h"
#include "JobData.h"
#include "KivManager.h"
#include "SimLine.h"

namespace varstest {

using kivtest::Bytes;

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;

// Address of variable `index`: item spec 0x12, `length` (8 or 10) address
// bytes that end in the index. (The blocks have no copy constructor to use.)
inline void SetAddress(KivVarAdrBlock& block, uint8_t length, uint8_t index) {
  block.itemSpec = 0x12;
  block.addressLength = length;
  const uint8_t bytes[10] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x84, 0x00, 0x01, 0x00};
  for (int i = 0; i < 10; ++i) block.address[i] = bytes[i];
  block.address[length > 0 && length <= 10 ? length - 1 : 0] = index;
}

// Variables 0, 1, ... with the address lengths given.
inline std::vector<KivVarAdrBlock> Addresses(const std::vector<uint8_t>& lengths) {
  std::vector<KivVarAdrBlock> blocks(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i)
    SetAddress(blocks[i], lengths[i], static_cast<uint8_t>(i));
  return blocks;
}
inline std::vector<KivVarAdrBlock> Addresses(size_t count, uint8_t length) {
  return Addresses(std::vector<uint8_t>(count, length));
}

// The value of a member of a packed record: such members cannot bind to the
// references the test macros take.
template <typename T>
T V(T value) {
  return value;
}

// The item bytes the station keys its variables by.
inline Bytes ItemKey(const KivVarAdrBlock& block) {
  Bytes key{block.itemSpec, block.addressLength};
  key.insert(key.end(), block.address, block.address + block.addressLength);
  return key;
}

inline Bytes ValueBytes(const KivVarValueBlock& value) {
  if (value.data == nullptr) return {};
  return Bytes(value.data, value.data + value.byteCount);
}

// The SD2 frames the master wrote (requests), in order.
inline std::vector<Bytes> Requests(const kivtest::SimLine& line) {
  std::vector<Bytes> out;
  for (const auto& frame : line.MasterFrames())
    if (!frame.empty() && frame[0] == 0x68) out.push_back(frame);
  return out;
}

inline uint16_t Word(const Bytes& frame, size_t at) {
  return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

inline JobData* Job(JobData& job) {
  job.masterAddress = kMaster;
  job.stationAddress = kStation;
  return &job;
}

// A simulated station and the port the test opened on it.
class DirectLine : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open(kivtest::LineOptions options = {}) {
    line_.reset();  // one station per port number at a time
    line_ = std::make_unique<kivtest::SimLine>(options);
    ASSERT_TRUE(line_->Ready()) << line_->Error();
  }

  // Runs the service of TService for job on the test's port; the last error
  // goes to *code.
  template <typename TService>
  int Run(JobData& job, uint32_t* code) {
    TService service(line_->port(), Job(job));
    service.SetConfigData(line_->config());
    const int result = service.Execute();
    *code = service.GetLastKivError();
    return result;
  }

  kivtest::SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }

 private:
  std::unique_ptr<kivtest::SimLine> line_;
};

// A simulated station and a manager that opened the line to it.
class ManagerLine : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::LineOptions options;
    options.openPort = false;
    line_ = std::make_unique<kivtest::SimLine>(options);
    ASSERT_TRUE(line_->Ready()) << line_->Error();
    ConfigData* config = nullptr;
    manager_.GetPointerToConfigData(&config);
    kivtest::UseFastTiming(*config);
    config->comConfig->portNumber = line_->portNumber();
    config->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
    ASSERT_EQ(manager_.EstablishConnection(), 0) << manager_.GetLastKivError();
  }

  void TearDown() override { manager_.EndConnection(); }

  kivtest::SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }
  CKivManager& manager() { return manager_; }

 private:
  std::unique_ptr<kivtest::SimLine> line_;
  CKivManager manager_;
};

}  // namespace varstest
