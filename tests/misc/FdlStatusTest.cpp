// The link-status service and HMI_Ping end to end against the simulated
// station: the SD1 request 0x49, the hunt for the reply, the attempt limits
// and what fdlStatus holds afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "FdlStatusService.h"
#include "JobData.h"
#include "KivErrors.h"
#include "KivManager.h"
#include "MiscFixture.h"
#include "UniversalService.h"

namespace {

using kivsim::Fault;
using kivsim::FaultKind;
using kivtest::Bytes;
using kivtest::FromHex;
using kivtest::ToHex;

class FdlStatusManager : public misctest::ManagerLine {};
class FdlStatusDirect : public misctest::DirectLine {
 protected:
  // The station has taken exactly `count` status requests (it may still be
  // taking one when a reply the test injected ended the exchange early).
  bool RequestsSeen(uint32_t count) {
    station().WaitUntil([&] { return station().StatusRequestCount() >= count; }, 1000);
    return station().StatusRequestCount() == count;
  }
};

Fault Always(FaultKind kind) {
  Fault f = Fault::Of(kind);
  f.requests = 0;
  return f;
}

TEST_F(FdlStatusManager, RequestReplyAndTheLastFcLeftAlone) {
  kivsim::StationOptions options = station().GetOptions();
  options.fdlStatus = 0x1B;
  station().SetOptions(options);
  JobData job(kJobFdlStatus);
  ASSERT_EQ(manager().FdlStatus(misctest::Job(job)), 0) << job.status;
  EXPECT_EQ(job.data.fdl.fdlStatus, 0x1B);
  const auto frames = line().MasterFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(ToHex(frames[0]), "10 02 00 49 4B 16");

  // The request neither read nor changed the last-FC byte: the next SD2
  // request is still the first one after loading.
  const Bytes request{0x77};
  JobData universal(kJobUniversal);
  misctest::SetRequest(universal, request, 1, 0);
  ASSERT_EQ(manager().UniversalService(misctest::Job(universal)), 0) << universal.status;
  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][6], 0x6C);
  EXPECT_NO_VIOLATIONS(line());
}

TEST_F(FdlStatusManager, PingAnswersZeroOrTheBareResultClass) {
  EXPECT_EQ(manager().HMI_Ping(misctest::kStation, misctest::kMaster), 0u);
  station().AddFault(Always(FaultKind::kStatusSilent));
  EXPECT_EQ(manager().HMI_Ping(misctest::kStation, misctest::kMaster), 1u);
  EXPECT_EQ(station().StatusRequestCount(), 3u);
  EXPECT_NO_VIOLATIONS(line());
}

TEST(FdlStatusClosedLine, PingOnAClosedLine) {
  CKivManager manager;
  EXPECT_EQ(manager.HMI_Ping(misctest::kStation, misctest::kMaster), 0x00010503u);
}

// --- on the service directly -------------------------------------------------

// An attempt that sees nothing but 0xE5, or nothing at all, is silent; with
// the default maxStatusTimeouts of 1 the second silent attempt ends the job.
TEST_F(FdlStatusDirect, SilentAttemptsEndWith263) {
  for (FaultKind kind : {FaultKind::kStatusSilent, FaultKind::kStatusShortAck}) {
    SCOPED_TRACE(kivsim::FaultKindName(kind));
    Open();
    station().AddFault(Always(kind));
    JobData job(kJobFdlStatus);
    uint32_t code = 0;
    EXPECT_EQ(Run<CFdlStatusService>(job, &code), kiv::kResultFailed);
    EXPECT_EQ(code, kiv::kErrMaxPollTimeouts);
    EXPECT_EQ(station().StatusRequestCount(), 2u);
    EXPECT_EQ(job.data.fdl.fdlStatus, 0xFF);
    EXPECT_NO_VIOLATIONS(line());
  }
}

// A silent attempt followed by a reply succeeds.
TEST_F(FdlStatusDirect, OneSilentAttemptIsTolerated) {
  station().AddFault(Fault::Of(FaultKind::kStatusSilent));
  JobData job(kJobFdlStatus);
  uint32_t code = 0;
  EXPECT_EQ(Run<CFdlStatusService>(job, &code), 0) << code;
  EXPECT_EQ(station().StatusRequestCount(), 2u);
  EXPECT_EQ(job.data.fdl.fdlStatus, 0x00);
  EXPECT_NO_VIOLATIONS(line());
}

// maxPolls counts attempts before their outcome is looked at.
TEST_F(FdlStatusDirect, MaxPollsZeroFailsAfterOneAnsweredExchange) {
  config().timing->maxPolls = 0;
  JobData job(kJobFdlStatus);
  uint32_t code = 0;
  EXPECT_EQ(Run<CFdlStatusService>(job, &code), kiv::kResultFailed);
  EXPECT_EQ(code, kiv::kErrMaxPolls);
  EXPECT_EQ(station().StatusRequestCount(), 1u);
  EXPECT_EQ(job.data.fdl.fdlStatus, 0xFF);
  EXPECT_NO_VIOLATIONS(line());
}

// Bytes before the start byte are skipped; the addresses are not examined,
// but the frame check over them and the status byte is.
TEST_F(FdlStatusDirect, HuntSkipsNoiseAndTakesAnyAddressedReply) {
  station().AddFault(Always(FaultKind::kStatusSilent));
  station().Inject(FromHex("FF 00 E5 10 07 09 2C 3C 16"));
  JobData job(kJobFdlStatus);
  uint32_t code = 0;
  EXPECT_EQ(Run<CFdlStatusService>(job, &code), 0) << code;
  EXPECT_EQ(job.data.fdl.fdlStatus, 0x2C);
  // The reply was on the line before the station had taken the request.
  EXPECT_TRUE(RequestsSeen(1));
  EXPECT_NO_VIOLATIONS(line());
}

// A failed exchange of any kind ends the job with 257; the telegram's own
// code stays inside it.
TEST_F(FdlStatusDirect, FailedExchangesEndWith257) {
  struct Case {
    const char* name;
    Bytes inject;
    bool badEnd;
  };
  const Case cases[] = {
      {"sixth byte not 0x16", {}, true},
      {"reply cut short", FromHex("10 00 02"), false},
      {"frame check wrong: the status byte cannot be trusted", FromHex("10 00 02 2C 00 16"), false},
      {"endless noise", Bytes(600, 0x00), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    if (c.badEnd) {
      station().AddFault(Fault::Of(FaultKind::kStatusBadEnd));
    } else {
      station().AddFault(Always(FaultKind::kStatusSilent));
      station().Inject(c.inject);
    }
    JobData job(kJobFdlStatus);
    uint32_t code = 0;
    EXPECT_EQ(Run<CFdlStatusService>(job, &code), kiv::kResultFailed);
    EXPECT_EQ(code, kiv::kErrLinkStatusFailed);
    EXPECT_TRUE(RequestsSeen(1));
    EXPECT_EQ(job.data.fdl.fdlStatus, 0xFF);
    EXPECT_NO_VIOLATIONS(line());
  }

  kiv::platform::SystemError openError = 0;
  std::unique_ptr<kiv::platform::SerialPort> port(misctest::OpenRefusingPort(&openError));
  ASSERT_NE(port, nullptr) << openError;
  JobData job(kJobFdlStatus);
  uint32_t code = 0;
  EXPECT_EQ(Run<CFdlStatusService>(job, &code, port.get()), kiv::kResultFailed);
  EXPECT_EQ(code, kiv::kErrLinkStatusFailed);
}

TEST_F(FdlStatusDirect, TerminateBeforeTheFirstAttemptSendsNothing) {
  config().terminateFlag = 1;
  JobData job(kJobFdlStatus);
  uint32_t code = 0;
  EXPECT_EQ(Run<CFdlStatusService>(job, &code), kiv::kResultTerminated);
  EXPECT_EQ(code, kiv::kErrTerminated);
  EXPECT_EQ(config().terminateFlag.load(), 0);
  EXPECT_TRUE(line().MasterFrames().empty());
}

// In CRC mode nothing is written, but a reply is still awaited.
TEST_F(FdlStatusDirect, CrcModeWritesNothingAndStillReads) {
  kivtest::LineOptions options;
  options.crcMode = true;
  Open(options);
  station().Inject(FromHex("10 00 02 33 35 16"));
  JobData job(kJobFdlStatus);
  uint32_t code = 0;
  EXPECT_EQ(Run<CFdlStatusService>(job, &code), 0) << code;
  EXPECT_EQ(job.data.fdl.fdlStatus, 0x33);
  EXPECT_TRUE(line().MasterFrames().empty());
  EXPECT_NO_VIOLATIONS(line());
}

}  // namespace
