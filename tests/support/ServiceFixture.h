// Fixtures of the service tests: a simulated station on a pseudo-terminal,
// either with the service run directly on the test's own port (failure paths,
// without the manager's pause after a failed job) or with a manager connected
// to it (success paths through the public calls).
//
//   class ReadVarDirect : public kivtest::DirectLine {};
//   TEST_F(ReadVarDirect, ...) {
//     JobData job(kJobReadVar); ...
//     uint32_t code = 0;
//     EXPECT_EQ(Run<CReadVarService>(job, &code), 1);
//   }
//
// Link with kivsim_core and kiv_internal.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "ConfigData.h"
#include "JobData.h"
#include "KivManager.h"
#include "SerialPort.h"
#include "SimLine.h"
#include "Telegram.h"

namespace kivtest {

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;

// A copy of a (packed) record member: such members cannot bind to the
// references the test macros take.
template <typename T>
T V(T value) {
  return value;
}

// The job addressed from kMaster to kStation.
inline JobData* Job(JobData& job) {
  job.masterAddress = kMaster;
  job.stationAddress = kStation;
  return &job;
}

// The frames the master wrote that start with startDelimiter (0x68 requests,
// 0x10 polls and status requests), in order.
inline std::vector<Bytes> FramesOf(const SimLine& line, uint8_t startDelimiter) {
  std::vector<Bytes> out;
  for (const auto& frame : line.MasterFrames())
    if (!frame.empty() && frame[0] == startDelimiter) out.push_back(frame);
  return out;
}

// A simulated station and the port the test opened on it.
class DirectLine : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open(LineOptions options = {}) {
    line_.reset();  // one station per port number at a time
    line_ = std::make_unique<SimLine>(options);
    ASSERT_TRUE(line_->Ready()) << line_->Error();
  }

  // Runs a TService for job on port (the test's port unless given); the
  // last error goes to *code.
  template <typename TService>
  int Run(JobData& job, uint32_t* code, kiv::platform::SerialPort* port = nullptr) {
    TService service(port != nullptr ? port : line_->port(), Job(job));
    service.SetConfigData(line_->config());
    const int result = service.Execute();
    *code = service.GetLastKivError();
    return result;
  }

  // The station stays silent after acknowledging; the test answers the first
  // poll itself with `answer` (made up from the request's PDU reference, then
  // repaired: LE and FCS).
  void AnswerFirstPollWith(Bytes answer) { line_->AnswerFirstPollWith(std::move(answer)); }

  SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }
  ConfigData& config() { return *line_->config(); }

 private:
  std::unique_ptr<SimLine> line_;
};

// A simulated station and a manager that opened the line to it.
class ManagerLine : public ::testing::Test {
 protected:
  void SetUp() override {
    LineOptions options;
    options.openPort = false;
    line_ = std::make_unique<SimLine>(options);
    ASSERT_TRUE(line_->Ready()) << line_->Error();
    ConfigData* config = nullptr;
    manager_.GetPointerToConfigData(&config);
    UseFastTiming(*config);
    config->comConfig->portNumber = line_->portNumber();
    config->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
    ASSERT_EQ(manager_.EstablishConnection(), 0) << manager_.GetLastKivError();
  }

  void TearDown() override { manager_.EndConnection(); }

  SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }
  CKivManager& manager() { return manager_; }

 private:
  std::unique_ptr<SimLine> line_;
  CKivManager manager_;
};

}  // namespace kivtest
