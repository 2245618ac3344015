// The modem dialogue against the simulated station's Hayes modem.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Event.h"
#include "ManagerFixture.h"
#include "Station.h"
#include "Thread.h"

namespace {

// A test calls Start with the dial answer it needs. TearDown then ends the connection, unmaps the
// port and stops the station in that order, so the manager can still hang up while the station is
// running.
class ManagerModem : public ::testing::Test {
 protected:
  void Start(kivsim::Station::DialResult dial, int32_t connectTimeoutMs) {
    kivsim::Station::Options options;
    options.modem = true;
    options.modemOptions.dialResult = dial;
    station_ = std::make_unique<kivsim::Station>(options);
    const std::string path = station_->OpenPty();
    ASSERT_FALSE(path.empty());
    station_->Start();
    // Port number 0 now stands for the station's pseudo terminal, which is why the configuration
    // below selects port 0.
    KivMapComPort(0, path.c_str());

    kivtest::UseFastTiming(manager_);
    // The settings are written through the manager's own pointer, before EstablishConnection uses
    // them. The two modem timeouts come after UseFastTiming, so nothing it sets can replace them.
    manager_.GetPointerToConfigData(&config_);
    config_->comConfig->portNumber = 0;
    config_->comConfig->parityIndex = 0;
    config_->comConfig->modem = true;
    config_->timing->modemConnectTimeout = connectTimeoutMs;
    config_->timing->modemHangupTimeout = 2000;
  }
  void TearDown() override {
    manager_.EndConnection();
    KivMapComPort(0, nullptr);
    // station_ is still null when a test ends before Start has created it.
    if (station_) station_->Stop();
  }

  // Declared before manager_, so the manager is destroyed first and the station object outlives
  // it.
  std::unique_ptr<kivsim::Station> station_;
  CKivManager manager_;
  ConfigData* config_ = nullptr;
};

TEST_F(ManagerModem, DialsOnOpenAndHangsUpOnClose) {
  Start(kivsim::Station::DialResult::kConnect, 2000);
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
  kivsim::ModemState modem = station_->Modem();
  EXPECT_TRUE(modem.connected);
  EXPECT_EQ(modem.dials, 1u);
  ASSERT_EQ(modem.commands.size(), 2u);
  EXPECT_EQ(modem.commands[0], "AT&FE0X3");
  // rfind with start 0 matches at the beginning alone: the command must start with ATD, whatever
  // follows.
  EXPECT_EQ(modem.commands[1].rfind("ATD", 0), 0u);

  // Drops the dial traffic, so that the log compared below holds the hang-up alone.
  station_->ClearLog();
  ASSERT_EQ(manager_.EndConnection(), 0);
  // The station counts the hang-up on its own side, so the test waits for it instead of reading
  // the count straight after EndConnection.
  ASSERT_TRUE(station_->WaitUntil([&] { return station_->Modem().hangups == 1; }, 2000));
  modem = station_->Modem();
  EXPECT_FALSE(modem.connected);
  EXPECT_EQ(modem.escapes, 1u);
  EXPECT_EQ(modem.commands.back(), "ATH0");
  // Escape first, then the hang-up, with nothing between them.
  std::string written;
  for (const kivsim::LoggedFrame& frame : station_->Log())
    if (frame.fromMaster) written.append(frame.bytes.begin(), frame.bytes.end());
  EXPECT_EQ(written, "+++ATH0");
  EXPECT_TRUE(station_->Violations().empty());
}

TEST_F(ManagerModem, ANoCarrierAnswerEndsTheDialAtOnce) {
  // The connect timeout is long: only the failure answer can end the dial this soon.
  Start(kivsim::Station::DialResult::kNoCarrier, 5000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), 5);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrReadTimeout);
  EXPECT_FALSE(KivManagerPrivate::Connected(manager_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(station_->Modem().dials, 1u);
  // The port left open is closed by EndConnection, and a new attempt dials again.
  EXPECT_EQ(manager_.EndConnection(), 1);
  EXPECT_EQ(manager_.EstablishConnection(), 5);
  EXPECT_EQ(station_->Modem().dials, 2u);
}

TEST_F(ManagerModem, TheTimeoutEventAbandonsAHangingDial) {
  Start(kivsim::Station::DialResult::kSilent, 20000);
  kiv::platform::Event* timeout = kiv::platform::CreateNamedEvent("KivManager_TimeoutEvent", false);
  ASSERT_NE(timeout, nullptr);
  std::thread host([&] {
    // The abandon waits until the station has counted the dial, and the pause gives the manager
    // time to start waiting for the answer.
    station_->WaitUntil([&] { return station_->Modem().dials == 1; }, 5000);
    kiv::platform::SleepMs(100);
    KivAbandonModemDial();  // sets the shared named event, as another host thread would
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), 16);
  const auto took = std::chrono::steady_clock::now() - start;
  host.join();
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrMaxPolls);
  // The connect timeout is 20 s, so a return within 3 s must come from the event.
  EXPECT_LT(took, std::chrono::seconds(3));
  // The event must not stay set, or it would still be pending for a later dial.
  EXPECT_FALSE(kiv::platform::IsEventSet(timeout));
  EXPECT_FALSE(KivManagerPrivate::Connected(manager_));
  kiv::platform::CloseEvent(timeout);
}

TEST_F(ManagerModem, AFailedJobHangsUpAndDialsAgain) {
  Start(kivsim::Station::DialResult::kConnect, 2000);
  // Stands in for the job's real execution: the job fails with class 1 while the modem line itself
  // stays up.
  KivManagerPrivate::Runner(manager_)->SetExecutor([](JobData*, uint32_t* error) {
    *error = kiv::kErrRequestRepeats;
    return 1;
  });
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  JobData job(kJobPiStart);
  job.stationAddress = 2;
  job.masterAddress = 1;
  EXPECT_EQ(manager_.PiStart(&job), 1);
  EXPECT_EQ(job.status, kiv::kErrRequestRepeats);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
  const kivsim::ModemState modem = station_->Modem();
  EXPECT_EQ(modem.hangups, 1u);
  // One dial comes from EstablishConnection and one from the failed job. The counts are read
  // without waiting, so the new dial must be complete when PiStart returns.
  EXPECT_EQ(modem.dials, 2u);
  EXPECT_TRUE(modem.connected);
}

// A negative connect timeout is no endless wait: it counts as 0, as a
// negative value does for every other timeout.
TEST_F(ManagerModem, ANegativeConnectTimeoutCountsAsZero) {
  Start(kivsim::Station::DialResult::kSilent, -1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), 5);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrReadTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The re-dial of a line reset hangs (the modem stays silent, the connect
// timeout is long). A terminate request, or destroying the manager from
// another thread, ends it at once: the call returns its job's result and the
// last error names the reopen that failed.
TEST(ModemLineReset, AHangingReDialEndsOnTerminateOrDestroy) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "terminate");
    kivsim::Station::Options options;
    options.modem = true;
    kivsim::Station station(options);
    const std::string path = station.OpenPty();
    ASSERT_FALSE(path.empty());
    station.Start();
    KivMapComPort(0, path.c_str());
    auto manager = std::make_unique<CKivManager>();
    kivtest::UseFastTiming(*manager);
    ConfigData* config = nullptr;
    manager->GetPointerToConfigData(&config);
    config->comConfig->portNumber = 0;
    config->comConfig->parityIndex = 0;
    config->comConfig->modem = true;
    config->timing->modemConnectTimeout = 30000;
    config->timing->modemHangupTimeout = 2000;
    KivManagerPrivate::Runner(*manager)->SetExecutor([](JobData*, uint32_t* error) {
      *error = kiv::kErrRequestRepeats;
      return 1;
    });
    ASSERT_EQ(manager->EstablishConnection(), 0);
    options.modemOptions.dialResult = kivsim::Station::DialResult::kSilent;
    station.SetOptions(options);

    JobData job(kJobPiStart);
    job.stationAddress = 2;
    job.masterAddress = 1;
    CKivManager* raw = manager.get();
    std::future<int> call = std::async(std::launch::async, [&] { return raw->PiStart(&job); });
    ASSERT_TRUE(station.WaitUntil([&] { return station.Modem().dials == 2; }, 5000));
    kiv::platform::SleepMs(50);  // into the wait for the connect answer
    const auto start = std::chrono::steady_clock::now();
    if (destroy) {
      manager.reset();
    } else {
      EXPECT_EQ(manager->TerminateJob(), 0);
    }
    ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(call.get(), 1);
    EXPECT_EQ(job.status, kiv::kErrRequestRepeats);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (!destroy) {
      EXPECT_EQ(manager->GetLastKivError(), kiv::kErrReopenFailed);
      EXPECT_FALSE(KivManagerPrivate::Connected(*manager));
      manager.reset();
    }
    KivMapComPort(0, nullptr);
    station.Stop();
  }
}

}  // namespace
