// The DE2 function end to end against the simulated station: PDU type 7 with
// the leading 0x00, the answer without error bytes, the job's lengths left as
// they were, and the checks of the answer.
#include <gtest/gtest.h>

#include "DE2Service.h"
#include "JobData.h"
#include "KivErrors.h"
#include "MiscFixture.h"

namespace {

using kivtest::Bytes;
using kivtest::FromHex;
using kivtest::ToHex;
using misctest::AnswerBytes;
using misctest::SetRequest;
using misctest::V;

class De2Manager : public misctest::ManagerLine {};
class De2Direct : public misctest::DirectLine {};

kivsim::Answer De2Answer(const Bytes& params, const Bytes& data, uint8_t fc = 0x08) {
  kivsim::Answer a;
  a.pduType = 7;
  a.errorBytes = false;
  a.fc = fc;
  a.params = params;
  a.data = data;
  return a;
}

TEST_F(De2Manager, BlockBehindTheLeadingZeroAndTheAnswerBytes) {
  const Bytes request{0xAA, 0xBB};
  JobData job(kJobDE2);
  SetRequest(job, request, 3, 0);
  job.errorClass = 0x11;  // not the DE2 job's to touch
  job.errorCode = 0x22;
  ASSERT_EQ(manager().DE2Function(misctest::Job(job)), 0) << job.status;

  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].size(), 22u);
  EXPECT_EQ(requests[0][8], 7);  // PDU type
  EXPECT_EQ(ToHex(misctest::Slice(requests[0], 13, 7)), "00 03 00 00 00 AA BB");
  EXPECT_EQ(ToHex(AnswerBytes(job)), "00 AA BB");
  EXPECT_EQ(job.errorClass, 0x11);
  EXPECT_EQ(job.errorCode, 0x22);

  // An answer of other lengths: the bytes are its, the lengths stay the job's.
  station().SetDe2Answer(De2Answer({0x00, 0x01, 0x02}, {0x03, 0x04}));
  ASSERT_EQ(manager().DE2Function(&job), 0) << job.status;
  EXPECT_EQ(ToHex(AnswerBytes(job)), "00 01 02 03 04");
  EXPECT_EQ(V(job.data.bytes.parameterLength), 3);
  EXPECT_EQ(V(job.data.bytes.dataLength), 0);
  EXPECT_NO_VIOLATIONS(line());
}

// --- on the service directly -------------------------------------------------

TEST_F(De2Direct, AnswersThatAreNotAcceptedLeaveTheRecordAlone) {
  struct Case {
    const char* name;
    kivsim::Answer answer;
    uint32_t code;
  };
  const Case cases[] = {
      {"first parameter byte 0x01", De2Answer({0x01, 0xAA}, {}), kiv::kErrFunctionCode},
      {"no bytes at all", De2Answer({}, {}), kiv::kErrFunctionCode},
      {"FC 0x09", De2Answer({0x00, 0xAA}, {}, 0x09), kiv::kErrAnswerFc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    station().SetDe2Answer(c.answer);
    const Bytes request{0xAA};
    JobData job(kJobDE2);
    SetRequest(job, request, 2, 0);
    uint32_t code = 0;
    EXPECT_EQ(Run<CDE2Service>(job, &code), kiv::kResultFailed);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(V(job.data.bytes.answerBytes), nullptr);
    EXPECT_EQ(job.data.bytes.answerByteCount, 0);
    EXPECT_NO_VIOLATIONS(line());
  }
}

TEST_F(De2Direct, InputThatCannotMakeAFrameIsRefused) {
  struct Case {
    const char* name;
    size_t bytes;
    uint16_t parameterLength, dataLength;
  };
  const Case cases[] = {
      {"count without the leading byte", 2, 2, 0},
      {"count too small", 1, 2, 1},
      {"no parameter length for the leading byte", 0, 0, 1},
      {"frame of 256 bytes", 236, 237, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request(c.bytes, 0x11);
    JobData job(kJobDE2);
    SetRequest(job, request, c.parameterLength, c.dataLength);
    uint32_t code = 0;
    EXPECT_EQ(Run<CDE2Service>(job, &code), kiv::kResultFailed);
    EXPECT_EQ(code, kiv::kErrInvalidArgument);
  }
  EXPECT_TRUE(line().MasterFrames().empty());
  EXPECT_NO_VIOLATIONS(line());
}

TEST_F(De2Direct, AnswerLengthsBeyondTheFrameFail) {
  // Parameter length 5, but only two bytes behind the header.
  AnswerFirstPollWith(FromHex("68 00 00 68 00 02 08 32 07 00 00 00 00 00 05 00 00 00 AA 00 16"));
  const Bytes request{0xAA};
  JobData job(kJobDE2);
  SetRequest(job, request, 2, 0);
  uint32_t code = 0;
  EXPECT_EQ(Run<CDE2Service>(job, &code), kiv::kResultFailed);
  EXPECT_EQ(code, kiv::kErrParameterLength);
  EXPECT_EQ(V(job.data.bytes.answerBytes), nullptr);
  EXPECT_NO_VIOLATIONS(line());
}

// The answer is judged by frame byte 17, and its lengths must count every
// byte of the frame: the leading 0x00 is a parameter byte. Zero lengths with a
// byte at 17 leave that byte over and are refused (an earlier version took
// them for an empty answer); a frame without byte 17 has no leading 0x00.
TEST_F(De2Direct, TheLeadingByteIsAParameterByteAtOffset17) {
  struct Case {
    const char* name;
    const char* parameterLength;
    const char* byte17;
    int result;
    uint32_t code;
  };
  const Case cases[] = {
      {"0x00 counted", "00 01", "00", kiv::kResultOk, 0},
      {"0x01 counted", "00 01", "01", kiv::kResultFailed, kiv::kErrFunctionCode},
      {"0x00 not counted", "00 00", "00", kiv::kResultFailed, kiv::kErrDataLength},
      {"no byte 17", "00 00", "", kiv::kResultFailed, kiv::kErrFunctionCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    AnswerFirstPollWith(FromHex(std::string("68 00 00 68 00 02 08 32 07 00 00 00 00 ") +
                                c.parameterLength + " 00 00 " + c.byte17 + " 00 16"));
    const Bytes request{0xAA};
    JobData job(kJobDE2);
    SetRequest(job, request, 2, 0);
    uint32_t code = 0;
    EXPECT_EQ(Run<CDE2Service>(job, &code), c.result);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(V(job.data.bytes.answerBytes) != nullptr, c.result == kiv::kResultOk);
    EXPECT_EQ(job.data.bytes.answerByteCount, c.result == kiv::kResultOk ? 1 : 0);
    EXPECT_EQ(V(job.data.bytes.parameterLength), 2);  // the job's own, kept
    EXPECT_NO_VIOLATIONS(line());
  }
}

}  // namespace
