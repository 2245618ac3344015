// The universal service end to end against the simulated station: the frame
// around the host's bytes, the answer copied out with its lengths, results 4
// and 276 with the bytes handed over, refused input and corrupt answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "JobData.h"
#include "KivErrors.h"
#include "MiscFixture.h"
#include "UniversalService.h"

namespace {

using kivsim::Fault;
using kivtest::Bytes;
using kivtest::FromHex;
using kivtest::ToHex;
using misctest::AnswerBytes;
using misctest::SetRequest;
using misctest::V;

class UniversalManager : public misctest::ManagerLine {};
class UniversalDirect : public misctest::DirectLine {};

kivsim::Answer AnswerOf(const Bytes& params, const Bytes& data) {
  kivsim::Answer a;
  a.params = params;
  a.data = data;
  return a;
}

TEST_F(UniversalManager, FirstRequestAfterLoadingAndTheEchoedAnswer) {
  const Bytes request{0x04, 0x01};
  JobData job(kJobUniversal);
  SetRequest(job, request, 2, 0);
  ASSERT_EQ(manager().UniversalService(misctest::Job(job)), 0) << job.status;

  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 1u);
  const Bytes& frame = requests[0];
  ASSERT_EQ(frame.size(), 21u);
  Bytes expected = FromHex("68 0F 0F 68 02 00 6C 32 01 00 00 00 00 00 02 00 00 04 01 00 16");
  expected[11] = frame[11];  // the PDU reference
  expected[12] = frame[12];
  EXPECT_EQ(ToHex(frame), ToHex(kivtest::RepairFrame(expected)));
  const auto polls = misctest::FramesOf(line(), 0x10);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(ToHex(polls[0]), "10 02 00 5C 5E 16");

  EXPECT_EQ(AnswerBytes(job), request);
  EXPECT_EQ(V(job.data.bytes.parameterLength), 2);
  EXPECT_EQ(V(job.data.bytes.dataLength), 0);
  EXPECT_EQ(job.errorClass, 0);
  EXPECT_EQ(job.errorCode, 0);
  EXPECT_EQ(V(job.status), 0u);
  EXPECT_NO_VIOLATIONS(line());
}

// A record submitted twice holds the second answer, with the lengths of that
// answer; the first buffer is released (the leak checker sees any left over).
TEST_F(UniversalManager, SecondSubmissionReplacesTheAnswerAndItsLengths) {
  const Bytes request{0x77, 0x01, 0x02, 0xD0};
  JobData job(kJobUniversal);
  SetRequest(job, request, 3, 1);
  ASSERT_EQ(manager().UniversalService(misctest::Job(job)), 0) << job.status;
  EXPECT_EQ(AnswerBytes(job), request);

  station().SetUniversalAnswer(AnswerOf({0x77, 0xAA}, {0xD1, 0xD2, 0xD3}));
  SetRequest(job, request, 3, 1);
  ASSERT_EQ(manager().UniversalService(&job), 0) << job.status;
  EXPECT_EQ(ToHex(AnswerBytes(job)), "77 AA D1 D2 D3");
  EXPECT_EQ(job.data.bytes.answerByteCount, 5);
  EXPECT_EQ(V(job.data.bytes.parameterLength), 2);
  EXPECT_EQ(V(job.data.bytes.dataLength), 3);
  // The second request went out with the record's lengths as set again.
  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1][6], 0x6C);  // the polls between left 0x5C/0x7C
  EXPECT_EQ(ToHex(misctest::Slice(requests[1], 13, 4)), "00 03 00 01");
  EXPECT_NO_VIOLATIONS(line());
}

// --- on the service directly -------------------------------------------------

TEST_F(UniversalDirect, AnswerWithoutBytesGivesAnEmptyBuffer) {
  station().SetUniversalAnswer(AnswerOf({}, {}));
  const Bytes request{0x77};
  JobData job(kJobUniversal);
  SetRequest(job, request, 1, 0);
  uint32_t code = 0;
  ASSERT_EQ(Run<CUniversalService>(job, &code), 0) << code;
  EXPECT_NE(V(job.data.bytes.answerBytes), nullptr);
  EXPECT_EQ(job.data.bytes.answerByteCount, 0);
  EXPECT_EQ(V(job.data.bytes.parameterLength), 0);
  EXPECT_EQ(V(job.data.bytes.dataLength), 0);
  EXPECT_NO_VIOLATIONS(line());
}

// Results 4 and 1 (276) still hand the answer over.
TEST_F(UniversalDirect, RefusalAndWrongFcHandTheAnswerOver) {
  struct Case {
    const char* name;
    Fault fault;
    int result;
    uint32_t code;
    uint8_t errorClass, errorCode;
  };
  Fault wrongFc = Fault::Of(kivsim::FaultKind::kWrongFc);
  wrongFc.value1 = 0x09;
  const Case cases[] = {
      {"error class", Fault::Error(0x81, 0x04), kiv::kResultRefused, 0, 0x81, 0x04},
      {"error code only", Fault::Error(0x00, 0x07), kiv::kResultRefused, 0, 0x00, 0x07},
      {"FC 0x09", wrongFc, kiv::kResultFailed, kiv::kErrAnswerFc, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    station().SetUniversalAnswer(AnswerOf({0x77, 0x05}, {0xEE}));
    station().AddFault(c.fault);
    const Bytes request{0x77, 0x00};
    JobData job(kJobUniversal);
    SetRequest(job, request, 2, 0);
    uint32_t code = 0;
    EXPECT_EQ(Run<CUniversalService>(job, &code), c.result);
    if (c.result == kiv::kResultFailed) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(job.errorClass, c.errorClass);
    EXPECT_EQ(job.errorCode, c.errorCode);
    EXPECT_EQ(ToHex(AnswerBytes(job)), "77 05 EE");
    EXPECT_EQ(V(job.data.bytes.parameterLength), 2);
    EXPECT_EQ(V(job.data.bytes.dataLength), 1);
    EXPECT_NO_VIOLATIONS(line());
  }
}

// Input that cannot make its frame is refused before anything is sent.
TEST_F(UniversalDirect, InputThatCannotMakeAFrameIsRefused) {
  struct Case {
    const char* name;
    size_t bytes;
    uint16_t parameterLength, dataLength;
    bool nullBytes;
  };
  const Case cases[] = {
      {"count below the lengths", 2, 2, 1, false},
      {"count above the lengths", 3, 2, 0, false},
      {"lengths wrap to the count", 4, 260, 0, false},
      {"frame of 256 bytes", 237, 200, 37, false},
      {"no bytes", 2, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request(c.bytes, 0x11);
    JobData job(kJobUniversal);
    SetRequest(job, request, c.parameterLength, c.dataLength);
    if (c.nullBytes) job.data.bytes.requestBytes = nullptr;
    uint32_t code = 0;
    EXPECT_EQ(Run<CUniversalService>(job, &code), kiv::kResultFailed);
    EXPECT_EQ(code, kiv::kErrInvalidArgument);
    EXPECT_EQ(V(job.data.bytes.answerBytes), nullptr);
    EXPECT_EQ(V(job.data.bytes.parameterLength), c.parameterLength);
  }
  EXPECT_TRUE(line().MasterFrames().empty());

  // The largest frame, 255 bytes, goes out.
  const Bytes request(236, 0x11);
  JobData job(kJobUniversal);
  SetRequest(job, request, 236, 0);
  station().SetUniversalAnswer(AnswerOf({0x11}, {}));
  uint32_t code = 0;
  EXPECT_EQ(Run<CUniversalService>(job, &code), 0) << code;
  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), 255u);
  EXPECT_NO_VIOLATIONS(line());
}

// An answer whose lengths claim bytes the frame does not hold fails (0x11E:
// the parameter length runs past the frame) without reading past it and
// leaves the record's answer fields alone.
TEST_F(UniversalDirect, AnswerLengthsBeyondTheFrameFail) {
  // Parameter length 4, data length 0, but only two parameter bytes.
  AnswerFirstPollWith(
      FromHex("68 00 00 68 00 02 08 32 03 00 00 00 00 00 04 00 00 00 00 77 01 00 16"));
  const Bytes request{0x77, 0x01};
  JobData job(kJobUniversal);
  SetRequest(job, request, 2, 0);
  uint32_t code = 0;
  EXPECT_EQ(Run<CUniversalService>(job, &code), kiv::kResultFailed);
  EXPECT_EQ(code, kiv::kErrParameterLength);
  EXPECT_EQ(V(job.data.bytes.answerBytes), nullptr);
  EXPECT_EQ(V(job.data.bytes.parameterLength), 2);
  EXPECT_EQ(V(job.data.bytes.dataLength), 0);
  EXPECT_NO_VIOLATIONS(line());
}

// A write the system refuses ends the universal job with result 1 and the
// system's code (other requests give 2 there).
TEST_F(UniversalDirect, RefusedWriteGivesResultOne) {
  kiv::platform::SystemError openError = 0;
  std::unique_ptr<kiv::platform::SerialPort> port(misctest::OpenRefusingPort(&openError));
  ASSERT_NE(port, nullptr) << openError;
  const Bytes request{0x77, 0x01};
  JobData job(kJobUniversal);
  SetRequest(job, request, 2, 0);
  uint32_t code = 0;
  EXPECT_EQ(Run<CUniversalService>(job, &code, port.get()), kiv::kResultFailed);
  EXPECT_EQ(code, static_cast<uint32_t>(ENOSPC));
}

}  // namespace
