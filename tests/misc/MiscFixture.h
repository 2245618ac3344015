// Shared pieces of the tests of the universal, program, DE2, association and
// link-status services: a simulated station on a pseudo-terminal with a
// manager connected to it (success paths), or with the service run directly
// on the test's own port (failure paths, without the manager's pause after a
// failed job).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "ConfigData.h"
#include "JobData.h"
#include "KivManager.h"
#include "SerialPort.h"
#include "SimLine.h"
#include "Telegram.h"
#include "Thread.h"

namespace misctest {

using kivtest::Bytes;

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;

// A copy of a (packed) record member, for the test macros.
template <typename T>
T V(T value) {
  return value;
}

inline JobData* Job(JobData& job) {
  job.masterAddress = kMaster;
  job.stationAddress = kStation;
  return &job;
}

// The host's request bytes of a universal or DE2 job; the bytes live in the
// vector, which must outlive the job.
inline void SetRequest(JobData& job, const Bytes& bytes, uint16_t parameterLength,
                       uint16_t dataLength) {
  job.data.bytes.requestBytes = const_cast<uint8_t*>(bytes.data());
  job.data.bytes.requestByteCount = static_cast<uint8_t>(bytes.size());
  job.data.bytes.parameterLength = parameterLength;
  job.data.bytes.dataLength = dataLength;
}

inline Bytes AnswerBytes(const JobData& job) {
  const uint8_t* at = job.data.bytes.answerBytes;
  return at == nullptr ? Bytes{} : Bytes(at, at + job.data.bytes.answerByteCount);
}

// The SD2 and SD1 frames the master wrote, in order.
inline std::vector<Bytes> FramesOf(const kivtest::SimLine& line, uint8_t startDelimiter) {
  std::vector<Bytes> out;
  for (const auto& frame : line.MasterFrames())
    if (!frame.empty() && frame[0] == startDelimiter) out.push_back(frame);
  return out;
}

inline Bytes Slice(const Bytes& frame, size_t from, size_t count) {
  if (from + count > frame.size()) return {};
  return Bytes(frame.begin() + static_cast<long>(from),
               frame.begin() + static_cast<long>(from + count));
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
  void AnswerFirstPollWith(Bytes answer) {
    station().SetAppHook([](const kivsim::Request&) {
      kivsim::Answer a;
      a.silent = true;
      return std::optional<kivsim::Answer>(a);
    });
    kivsim::Station* station = &line_->station();
    auto ref = std::make_shared<std::array<uint8_t, 2>>();
    auto injected = std::make_shared<std::atomic<bool>>(false);
    station->SetFrameHandler([station, ref, injected, answer](const kivsim::LoggedFrame& f) {
      if (!f.fromMaster || f.bytes.empty()) return;
      if (f.bytes[0] == kiv::frame::kSd2 && f.bytes.size() > 12) {
        (*ref)[0] = f.bytes[11];
        (*ref)[1] = f.bytes[12];
      } else if (f.bytes[0] == kiv::frame::kSd1 && !injected->exchange(true)) {
        Bytes frame = answer;
        frame[11] = (*ref)[0];
        frame[12] = (*ref)[1];
        station->Inject(kivtest::RepairFrame(frame));
      }
    });
  }

  kivtest::SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }
  ConfigData& config() { return *line_->config(); }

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

// A port on a device that refuses every write (/dev/full): the request
// cycle's Send sees the write call refused with the system's code. The port
// is opened exclusively, so a test running in parallel may hold it briefly.
inline kiv::platform::SerialPort* OpenRefusingPort(kiv::platform::SystemError* code) {
  for (int attempt = 0;; ++attempt) {
    kiv::platform::SerialPort* port = kiv::platform::SerialPort::Open("/dev/full", code);
    if (port != nullptr || *code != EBUSY || attempt == 300) return port;
    kiv::platform::SleepMs(10);
  }
}

}  // namespace misctest
