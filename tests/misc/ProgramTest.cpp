// Program start and stop end to end against the simulated station: the exact
// parameter blocks, piResult, refusals with the station's reason byte, the
// echo and FC checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "JobData.h"
#include "KivErrors.h"
#include "MiscFixture.h"
#include "StartPrgService.h"
#include "StopPrgService.h"

namespace {

using kivtest::Bytes;
using kivtest::ToHex;

// Starts and stops the station's program and checks both the frames sent and what comes back in
// the JobData record. The first test goes through the manager, the others run CStartPrgService or
// CStopPrgService through Run, which also yields the error code. The station is prepared first, by
// options, a running state or an answer hook, and the job runs after that. In the success and
// refusal tests, piResult ends as 0xFF after success, as the station's reason byte after a
// refusal, and otherwise keeps its earlier value.
class ProgramManager : public misctest::ManagerLine {};
class ProgramDirect : public misctest::DirectLine {};

TEST_F(ProgramManager, StartThenStopSwitchTheProgramWithTheExactBlocks) {
  // Stopped beforehand, so that the running state seen after PiStart can only come from the start
  // request.
  station().SetProgramRunning(false);
  JobData start(kJobPiStart);
  ASSERT_EQ(manager().PiStart(misctest::Job(start)), 0) << start.status;
  EXPECT_EQ(start.data.program.piResult, 0xFF);
  EXPECT_TRUE(station().ProgramRunning());

  JobData stop(kJobPiStop);
  ASSERT_EQ(manager().PiStop(misctest::Job(stop)), 0) << stop.status;
  EXPECT_EQ(stop.data.program.piResult, 0xFF);
  EXPECT_FALSE(station().ProgramRunning());

  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 2u);
  // 17 bytes precede the parameters and 2 follow them: 17 + 20 + 2 = 39 for start, 17 + 16 + 2 =
  // 35 for stop.
  ASSERT_EQ(requests[0].size(), 39u);
  EXPECT_EQ(requests[0][8], 1);  // PDU type
  // Bytes 13-14 hold the parameter length, high byte first (0x14 = 20), and bytes 15-16 the data
  // length, here 0.
  EXPECT_EQ(ToHex(misctest::Slice(requests[0], 13, 4)), "00 14 00 00");
  EXPECT_EQ(ToHex(misctest::Slice(requests[0], 17, 20)),
            "28 00 00 00 00 00 00 FD 00 00 09 50 5F 50 52 4F 47 52 41 4D");
  ASSERT_EQ(requests[1].size(), 35u);
  EXPECT_EQ(ToHex(misctest::Slice(requests[1], 13, 4)), "00 10 00 00");
  EXPECT_EQ(ToHex(misctest::Slice(requests[1], 17, 16)),
            "29 00 00 00 00 00 09 50 5F 50 52 4F 47 52 41 4D");
  EXPECT_NO_VIOLATIONS(line());
}

// --- on the services directly ------------------------------------------------

TEST_F(ProgramDirect, RefusalsLeaveTheStationsReasonInPiResult) {
  struct Case {
    const char* name;
    bool start;
    uint8_t errorClass, errorCode, reason;
  };
  // A nonzero class or a nonzero code is enough for a refusal: the second case has class 0x00 and
  // is refused by code 0x12 alone.
  const Case cases[] = {
      {"start refused by class", true, 0x85, 0x00, 0x07},
      {"stop refused by code only", false, 0x00, 0x12, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    // The options are read, changed and written back, so settings outside the program group stay
    // as they were.
    kivsim::StationOptions options = station().GetOptions();
    (c.start ? options.program.refuseStart : options.program.refuseStop) = true;
    options.program.errorClass = c.errorClass;
    options.program.errorCode = c.errorCode;
    options.program.param2 = c.reason;
    station().SetOptions(options);
    // The program begins in the state opposite to the one requested; a refused start must leave it
    // stopped, a refused stop running.
    station().SetProgramRunning(!c.start);

    JobData job(c.start ? kJobPiStart : kJobPiStop);
    uint32_t code = 0;
    const int result =
        c.start ? Run<CStartPrgService>(job, &code) : Run<CStopPrgService>(job, &code);
    EXPECT_EQ(result, kiv::kResultRefused);
    EXPECT_EQ(job.data.program.piResult, c.reason);
    EXPECT_EQ(job.errorClass, c.errorClass);
    EXPECT_EQ(job.errorCode, c.errorCode);
    EXPECT_EQ(station().ProgramRunning(), !c.start);
    EXPECT_NO_VIOLATIONS(line());
  }
}

// A refusal without the reason byte leaves piResult as it was.
TEST_F(ProgramDirect, RefusalWithoutReasonByteKeepsPiResult) {
  station().SetAppHook([](const kivsim::Request&) {
    kivsim::Answer a;
    a.errorClass = 0x85;
    // The answer ends after the echoed function code, so there is no second parameter byte to take
    // a reason from.
    a.params = {0x28};
    return std::optional<kivsim::Answer>(a);
  });
  JobData job(kJobPiStart);
  uint32_t code = 0;
  EXPECT_EQ(Run<CStartPrgService>(job, &code), kiv::kResultRefused);
  EXPECT_EQ(job.errorClass, 0x85);
  EXPECT_EQ(job.data.program.piResult, 0);
  EXPECT_NO_VIOLATIONS(line());
}

// The answer must echo the request's function code and carry FC 0x08.
TEST_F(ProgramDirect, WrongEchoOrFcFails) {
  struct Case {
    const char* name;
    bool start;
    uint8_t echo;
    uint8_t fc;
    uint32_t code;
  };
  // Each case breaks one check only: the first two carry the right FC with the other service's
  // code, the third echoes 0x28 correctly under FC 0x09.
  const Case cases[] = {
      {"start answered as stop", true, 0x29, 0x08, kiv::kErrFunctionCode},
      {"stop answered as start", false, 0x28, 0x08, kiv::kErrFunctionCode},
      {"start with FC 0x09", true, 0x28, 0x09, kiv::kErrAnswerFc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    // Capturing by value gives the hook its own copy of the case, independent of the loop
    // variable.
    station().SetAppHook([c](const kivsim::Request&) {
      kivsim::Answer a;
      a.fc = c.fc;
      a.params = {c.echo, 0x00};
      return std::optional<kivsim::Answer>(a);
    });
    JobData job(c.start ? kJobPiStart : kJobPiStop);
    uint32_t code = 0;
    const int result =
        c.start ? Run<CStartPrgService>(job, &code) : Run<CStopPrgService>(job, &code);
    // These answers carry no error class or code, so the result is a failure with a code, not a
    // refusal.
    EXPECT_EQ(result, kiv::kResultFailed);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(job.data.program.piResult, 0);
    EXPECT_NO_VIOLATIONS(line());
  }
}

// Unlike the universal request, a refused write gives result 2.
TEST_F(ProgramDirect, RefusedWriteGivesResultTwo) {
  kiv::platform::SystemError openError = 0;
  std::unique_ptr<kiv::platform::SerialPort> port(misctest::OpenRefusingPort(&openError));
  ASSERT_NE(port, nullptr) << openError;
  JobData job(kJobPiStart);
  uint32_t code = 0;
  // The job runs on this port instead of the simulated line; the unique_ptr keeps ownership and
  // must outlive the call.
  EXPECT_EQ(Run<CStartPrgService>(job, &code, port.get()), kiv::kResultSystem);
  EXPECT_EQ(code, static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(job.data.program.piResult, 0);
}

}  // namespace
