// Opening, closing and reconfiguring the line over real pseudo-terminals.
#include <gtest/gtest.h>

#include <cerrno>

#include "ManagerFixture.h"
#include "SystemError.h"

namespace {

using kivtest::Pty;

// The tests open, close and reconfigure the line through CKivManager and read the applied settings
// back from the pseudo-terminal. Settings are written through the configuration pointer or with
// SetComConfig, and reach the device when the line is opened; on an open line SetComConfig reopens
// it. Return value and last error are checked separately, because a failed open can leave the last
// error unchanged and a successful call can leave a code behind. TearDown closes the line before
// it removes the port mappings.
class ManagerLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    kivtest::UseFastTiming(manager_);
    kivtest::UsePty(manager_, 0, pty_);
  }
  void TearDown() override {
    manager_.EndConnection();
    KivMapComPort(0, nullptr);
    KivMapComPort(2, nullptr);
  }

  Pty pty_;
  CKivManager manager_;
};

TEST_F(ManagerLine, OpensWithTheConfiguredSettingsAndRefusesASecondOpen) {
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  // A pseudo-terminal forces 8 data bits without parity; speed, stop bits and
  // flow control show.
  const termios t = pty_.Settings();
  // The fixture chooses only the port and the parity, so the speed, the single stop bit and the
  // flow control seen here are the manager's defaults.
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);

  EXPECT_EQ(manager_.EstablishConnection(), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrAlreadyConnected);
  ConfigData source;
  // Replacing the whole configuration is refused on an open line, unlike SetComConfig, which
  // reopens it.
  EXPECT_EQ(manager_.SetConfigData(&source), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrAlreadyConnected);
}

TEST_F(ManagerLine, ClosesAndOpensAgainAfterARefusedClose) {
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  ASSERT_EQ(manager_.EndConnection(), 0);
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  EXPECT_FALSE(KivManagerPrivate::Connected(manager_));

  // A refused close, and a job call on the closed line, leave their codes but
  // do not keep the line from opening again.
  EXPECT_EQ(manager_.EndConnection(), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrNotConnected);
  JobData job(kJobFdlStatus);
  job.stationAddress = 2;
  job.masterAddress = 1;
  EXPECT_EQ(manager_.FdlStatus(&job), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrNotConnected);
  ASSERT_EQ(manager_.EstablishConnection(), 0) << manager_.GetLastKivError();
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
}

TEST_F(ManagerLine, SetComConfigReopensAnOpenLineWithTheNewSettings) {
  Pty third;
  ASSERT_TRUE(third.Ok());
  KivMapComPort(2, third.SlavePath().c_str());
  ASSERT_EQ(manager_.EstablishConnection(), 0);

  // The arguments start with port, speed, stop bits, data bits and parity, all but the port as
  // table indexes. Speed index 1 gives 19200 baud and stop index 0 leaves CSTOPB clear.
  EXPECT_EQ(manager_.SetComConfig(2, 1, 0, 1, 2, false), 0);  // even parity, new speed
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  const termios t = third.Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  EXPECT_EQ(config->comConfig->byteSizeIndex, 1);
  EXPECT_EQ(config->comConfig->parityIndex, 2);

  // The stop bits come before the data bits.
  EXPECT_EQ(manager_.SetComConfig(2, 0, 1, 0, 0, false), 0);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
  const termios u = third.Settings();
  EXPECT_EQ(cfgetospeed(&u), static_cast<speed_t>(B9600));
  EXPECT_TRUE(u.c_cflag & CSTOPB);
  EXPECT_EQ(config->comConfig->stopBitsIndex, 1);
  EXPECT_EQ(config->comConfig->byteSizeIndex, 0);
  EXPECT_EQ(config->comConfig->parityIndex, 0);
}

// The call returns 0 and yet leaves kErrNotConnected as the last error, so only the return value
// tells that the settings were stored. Index 2 shows up as 38400 baud at the next open, which the
// leftover code does not prevent.
TEST_F(ManagerLine, SetComConfigOnAClosedLineStoresTheSettingsOnly) {
  EXPECT_EQ(manager_.SetComConfig(0, 2, 0, 1, 0, false), 0);
  EXPECT_FALSE(KivManagerPrivate::Connected(manager_));
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrNotConnected);
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  EXPECT_EQ(config->comConfig->baudRateIndex, 2);
  EXPECT_EQ(config->comConfig->parityIndex, 0);

  ASSERT_EQ(manager_.EstablishConnection(), 0);
  const termios t = pty_.Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
}

// A reopen that fails returns its result with its cause, and leaves the line
// closed with the settings it had, so that it opens as before.
TEST_F(ManagerLine, SetComConfigWhoseReopenFailsSaysWhyAndKeepsTheOldSettings) {
  kivtest::NoticeRecorder notices;
  struct Case {
    const char* device;  // of port 2
    int baudRateIndex;
    int result;
    uint32_t lastError;
    uint32_t openError;
  };
  const Case cases[] = {
      {"/dev/kiv-no-such-device", 1, 1, kiv::kErrReopenFailed, ENOENT},
      {"/dev/null", 1, 2, ENOTTY, 0},
      {nullptr, 9, 1, kiv::kErrInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device != nullptr ? c.device : "baud rate index 9");
    KivMapComPort(2, c.device);
    ASSERT_EQ(manager_.EstablishConnection(), 0);
    EXPECT_EQ(manager_.SetComConfig(2, c.baudRateIndex, 0, 1, 0, false), c.result);
    EXPECT_EQ(manager_.GetLastKivError(), c.lastError);
    EXPECT_EQ(manager_.GetOpenError(), c.openError);
    EXPECT_FALSE(KivManagerPrivate::Connected(manager_));
    ConfigData* config = nullptr;
    manager_.GetPointerToConfigData(&config);
    EXPECT_EQ(config->comConfig->portNumber, 0);
    EXPECT_EQ(config->comConfig->baudRateIndex, 4);
    EXPECT_EQ(manager_.EstablishConnection(), 0);
    EXPECT_EQ(manager_.GetOpenError(), 0u);
    EXPECT_EQ(manager_.EndConnection(), 0);
  }
}

TEST_F(ManagerLine, AMissingDeviceShowsTheSystemTextAndCanBeRetried) {
  kivtest::NoticeRecorder notices;
  KivMapComPort(0, "/dev/kiv-no-such-device");
  manager_.SetDownloadType(7);  // leaves 1287 in the last error
  EXPECT_EQ(manager_.EstablishConnection(), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrDownloadType);       // unchanged
  EXPECT_EQ(manager_.GetOpenError(), static_cast<uint32_t>(ENOENT));  // kept apart
  const auto shown = notices.Notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Error COM-Port: Create()");
  EXPECT_EQ(shown[0].second, kiv::platform::SystemErrorText(ENOENT));

  KivMapComPort(0, pty_.SlavePath().c_str());
  EXPECT_EQ(manager_.EstablishConnection(), 0);
}

TEST_F(ManagerLine, APortNumberPastCom99OpensOnlyWhenTheHostMappedIt) {
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  config->comConfig->portNumber = 300;  // COM301
  EXPECT_EQ(manager_.EstablishConnection(), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrInvalidArgument);
  KivMapComPort(300, pty_.SlavePath().c_str());
  EXPECT_EQ(manager_.EstablishConnection(), 0);
  manager_.EndConnection();
  KivMapComPort(300, nullptr);
}

TEST_F(ManagerLine, SettingsThatCannotBeReadGiveTheSystemCode) {
  // This device can be opened but is not a terminal, so reading its settings fails with ENOTTY.
  // The result is 2, against 1 for a port that does not open.
  KivMapComPort(0, "/dev/null");
  EXPECT_EQ(manager_.EstablishConnection(), 2);
  EXPECT_EQ(manager_.GetLastKivError(), static_cast<uint32_t>(ENOTTY));
  EXPECT_FALSE(KivManagerPrivate::Connected(manager_));
  // The port left open is closed before the next attempt.
  KivMapComPort(0, pty_.SlavePath().c_str());
  EXPECT_EQ(manager_.EstablishConnection(), 0);
}

struct BadSettings {
  int port, baud, stop, bytes, parity;
};

TEST_F(ManagerLine, SettingsOutsideTheTablesAreRefusedBeforeThePortIsOpened) {
  kivtest::NoticeRecorder notices;
  // Each row changes one value of {0, 4, 0, 1, 2}. The upper cases for speed, stop bits, data bits
  // and parity lie one past the values used there or in the other tests: 5, 2, 2 and 3.
  const BadSettings cases[] = {
      {-1, 4, 0, 1, 2}, {99, 4, 0, 1, 2}, {0, 5, 0, 1, 2}, {0, -1, 0, 1, 2},
      {0, 4, 2, 1, 2},  {0, 4, 0, 2, 2},  {0, 4, 0, 1, 3}, {0, 4, 0, 1, -1},
  };
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  for (const BadSettings& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.port << ' ' << c.baud << ' ' << c.stop << ' ' << c.bytes << ' ' << c.parity);
    // All five values are written on every pass, so nothing spoiled by the previous row is carried
    // over.
    config->comConfig->portNumber = c.port;
    config->comConfig->baudRateIndex = c.baud;
    config->comConfig->stopBitsIndex = c.stop;
    config->comConfig->byteSizeIndex = c.bytes;
    config->comConfig->parityIndex = c.parity;
    EXPECT_EQ(manager_.EstablishConnection(), 1);
    EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrInvalidArgument);
    EXPECT_FALSE(KivManagerPrivate::Connected(manager_));
  }
  // A port that fails to open shows a notice, as the missing device does, so silence here fits a
  // refusal that comes before the open.
  EXPECT_TRUE(notices.Notices().empty());
}

}  // namespace
