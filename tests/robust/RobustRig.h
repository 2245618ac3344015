// A manager on a simulated station's line, the station filled with what the
// jobs of RobustJobs.h ask for: on a direct line, or behind a modem in CRC mode.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ConfigData.h"
#include "KivManager.h"
#include "RobustJobs.h"
#include "SimLine.h"

namespace robust {

class Rig {
 public:
  explicit Rig(bool crcMode = false, int portNumber = 6) {
    kivtest::LineOptions options;
    options.openPort = false;
    options.portNumber = portNumber;
    options.crcMode = crcMode;
    options.station.modem = crcMode;
    line_ = std::make_unique<kivtest::SimLine>(options);
    PrepareStation(line_->station());
    manager_.GetPointerToConfigData(&config_);
    kivtest::UseFastTiming(*config_);
    config_->comConfig->portNumber = portNumber;
    config_->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
    config_->comConfig->modem = crcMode;
    config_->comConfig->modemConfig->linkMode = crcMode ? 0 : 1;
  }
  ~Rig() { manager_.EndConnection(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Opens the line; false with the reason in the test's output.
  ::testing::AssertionResult Open() {
    if (!line_->Ready()) return ::testing::AssertionFailure() << line_->Error();
    const int result = manager_.EstablishConnection();
    if (result != 0)
      return ::testing::AssertionFailure()
             << "EstablishConnection " << result << ", last error " << manager_.GetLastKivError();
    return ::testing::AssertionSuccess();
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

}  // namespace robust
