// The association service end to end against the simulated station: the
// setup block, the station's values taken over on success only.
#include <gtest/gtest.h>

#include <optional>

#include "EstablishAssociationService.h"
#include "JobData.h"
#include "KivErrors.h"
#include "MiscFixture.h"

namespace {

using kivsim::Fault;
using kivtest::Bytes;
using kivtest::ToHex;
using misctest::V;

// The tests on the manager look at the job's status as a caller sees it; those on the direct line
// run the service alone and see its result class and error code separately.
class AssociationManager : public misctest::ManagerLine {};
class AssociationDirect : public misctest::DirectLine {};

TEST_F(AssociationManager, DefaultsGoOutAsTheSetupBlockAndComeBackEchoed) {
  JobData job(kJobAssociation);
  ASSERT_EQ(manager().EstablishAssociation(misctest::Job(job)), 0) << job.status;
  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].size(), 27u);
  // From offset 13: parameter length 8, data length 0, then the block itself, F0, the setup byte
  // and three 16-bit values, high byte first. The frame is 19 + 8 = 27 bytes.
  EXPECT_EQ(ToHex(misctest::Slice(requests[0], 13, 12)), "00 08 00 00 F0 FF 00 FF 00 FF 00 FF");
  EXPECT_EQ(job.data.association.setupByte, 0xFF);
  EXPECT_EQ(V(job.data.association.setupValue1), 0x00FF);
  EXPECT_EQ(V(job.data.association.setupValue3), 0x00FF);
  EXPECT_NO_VIOLATIONS(line());
}

TEST_F(AssociationManager, TheStationsValuesAreTakenOver) {
  // The options are read, changed and set again, so the station's other settings stay as they
  // were.
  kivsim::StationOptions options = station().GetOptions();
  options.association.setupByte = 0x01;
  // All three values differ from each other and from the request, so a swapped field or byte order
  // would show.
  options.association.value1 = 0x0102;
  options.association.value2 = 0x0304;
  options.association.value3 = 0x00F0;
  station().SetOptions(options);
  JobData job(kJobAssociation);
  job.data.association.setupByte = 0x00;
  job.data.association.setupValue1 = 0x0008;
  job.data.association.setupValue2 = 0x0008;
  job.data.association.setupValue3 = 0x03C0;
  ASSERT_EQ(manager().EstablishAssociation(misctest::Job(job)), 0) << job.status;
  const auto requests = misctest::FramesOf(line(), 0x68);
  ASSERT_EQ(requests.size(), 1u);
  // Offset 17 is where the block begins, behind the four length bytes.
  EXPECT_EQ(ToHex(misctest::Slice(requests[0], 17, 8)), "F0 00 00 08 00 08 03 C0");
  EXPECT_EQ(job.data.association.setupByte, 0x01);
  EXPECT_EQ(V(job.data.association.setupValue1), 0x0102);
  EXPECT_EQ(V(job.data.association.setupValue2), 0x0304);
  EXPECT_EQ(V(job.data.association.setupValue3), 0x00F0);
  EXPECT_NO_VIOLATIONS(line());
}

// --- on the service directly -------------------------------------------------

// Whatever goes wrong, the caller's record keeps its values and error bytes.
TEST_F(AssociationDirect, FailuresLeaveTheCallersRecordAlone) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    Bytes answer;  // empty: the station's own
    int result;
    uint32_t code;
  };
  const Case cases[] = {
      {"refused", Fault::Error(0x81, 0x04), {}, kiv::kResultRefused, 0},
      {"answer of two bytes",
       std::nullopt,
       {0xF0, 0x01},
       kiv::kResultFailed,
       kiv::kErrParameterLength},
      {"silent station",
       Fault::Of(kivsim::FaultKind::kNeverAnswer),
       {},
       kiv::kResultFailed,
       kiv::kErrMaxPollTimeouts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    if (c.fault) station().AddFault(*c.fault);
    if (!c.answer.empty()) {
      const Bytes answer = c.answer;
      station().SetAppHook([answer](const kivsim::Request&) {
        kivsim::Answer a;
        a.params = answer;
        return std::optional<kivsim::Answer>(a);
      });
    }
    JobData job(kJobAssociation);
    job.data.association.setupByte = 0x00;
    job.data.association.setupValue1 = 0x0001;
    uint32_t code = 0;
    EXPECT_EQ(Run<CEstablishAssociationService>(job, &code), c.result);
    if (c.result == kiv::kResultFailed) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(job.data.association.setupByte, 0x00);
    EXPECT_EQ(V(job.data.association.setupValue1), 0x0001);
    EXPECT_EQ(V(job.data.association.setupValue2), 0x00FF);
    EXPECT_EQ(job.errorClass, 0);
    EXPECT_EQ(job.errorCode, 0);
    EXPECT_NO_VIOLATIONS(line());
  }
}

}  // namespace
