// Writing variables end to end against the simulated station: chunking, the
// value layout, the answer bytes across requests and the failure paths.
#include <gtest/gtest.h>

#include <vector>

#include "JobData.h"
#include "KivErrors.h"
#include "VarsFixture.h"
#include "WriteVarService.h"

namespace {

using kivsim::Fault;
using kivtest::Bytes;
using varstest::Addresses;
using varstest::ItemKey;
using varstest::V;

class WriteVarManager : public varstest::ManagerLine {};
class WriteVarDirect : public varstest::DirectLine {};

// count variables with 10 address bytes and `size` value bytes each; the
// values' storage lives as long as the object.
struct Writes {
  Writes(uint32_t count, uint8_t size)
      : addresses(Addresses(count, 10)), values(count), bytes(count) {
    for (uint32_t i = 0; i < count; ++i) {
      for (uint8_t b = 0; b < size; ++b) bytes[i].push_back(static_cast<uint8_t>(0x30 + i + b));
      values[i].transportSize = 4;
      values[i].length = static_cast<uint16_t>(size * 8);
      values[i].byteCount = size;
      values[i].data = bytes[i].data();
    }
  }
  void Into(JobData& job) {
    job.data.writeVar.varAddresses = addresses.data();
    job.data.writeVar.varValues = values.data();
    job.data.writeVar.varCount = static_cast<uint32_t>(values.size());
  }
  std::vector<KivVarAdrBlock> addresses;
  std::vector<KivVarValueBlock> values;
  std::vector<Bytes> bytes;
};

Bytes Results(const JobData& job) {
  const auto& w = job.data.writeVar;
  if (w.writeResults == nullptr) return {};
  return Bytes(w.writeResults, w.writeResults + w.writeResultCount);
}

TEST_F(WriteVarManager, TwelveWritesInTwoRequestsGiveTwelveAnswerBytes) {
  Writes writes(12, 2);
  JobData job(kJobWriteVar);
  writes.Into(job);
  ASSERT_EQ(manager().WriteVar(varstest::Job(job)), 0) << V(job.status);
  EXPECT_EQ(Results(job), Bytes(12, 0xFF));
  EXPECT_EQ(V(job.data.writeVar.writeResultCount), 12);

  const std::vector<Bytes> requests = varstest::Requests(line());
  ASSERT_EQ(requests.size(), 2u);
  const size_t items[] = {10, 2};
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const Bytes& frame = requests[r];
    EXPECT_EQ(frame[17], 0x05);
    EXPECT_EQ(frame[18], items[r]);
    EXPECT_EQ(varstest::Word(frame, 13), 2 + 12 * items[r]);
    EXPECT_EQ(varstest::Word(frame, 15), 6 * items[r]);
  }
  for (uint32_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto stored = station().GetVar(ItemKey(writes.addresses[i]));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value, writes.bytes[i]);
  }
  EXPECT_NO_VIOLATIONS(line());
}

// A record written twice holds the answers of the second job only; the
// first answer buffer is released (the leak checker sees any left over).
TEST_F(WriteVarManager, ARecordWrittenTwiceHoldsTheSecondAnswers) {
  Writes writes(3, 1);
  JobData job(kJobWriteVar);
  writes.Into(job);
  ASSERT_EQ(manager().WriteVar(varstest::Job(job)), 0) << V(job.status);
  EXPECT_EQ(Results(job), Bytes(3, 0xFF));
  station().SetItemReturnCode(ItemKey(writes.addresses[1]), 0x05);
  ASSERT_EQ(manager().WriteVar(&job), 0) << V(job.status);
  EXPECT_EQ(Results(job), (Bytes{0xFF, 0x05, 0xFF}));
  EXPECT_NO_VIOLATIONS(line());
}

// A refusal of the second request through the manager: result 4, the
// station's bytes and the first request's answer bytes in the record.
TEST_F(WriteVarManager, RefusedSecondRequestKeepsTheFirstAnswers) {
  Writes writes(12, 2);
  station().AddFault(Fault::Error(0x81, 0x04, 2));
  JobData job(kJobWriteVar);
  writes.Into(job);
  EXPECT_EQ(manager().WriteVar(varstest::Job(job)), 4);
  EXPECT_EQ(job.errorClass, 0x81);
  EXPECT_EQ(job.errorCode, 0x04);
  EXPECT_EQ(Results(job), Bytes(10, 0xFF));
  EXPECT_EQ(varstest::Requests(line()).size(), 2u);
  EXPECT_NO_VIOLATIONS(line());
}

// --- on the service directly -------------------------------------------------

// Values go out back to back as the host set them: returnCode, transport
// size, length (whatever it says) and byteCount bytes.
TEST_F(WriteVarDirect, ValuesGoOutBackToBackAsSet) {
  uint8_t three[] = {0xC1, 0xC2, 0xC3};
  uint8_t one[] = {0xD1};
  std::vector<KivVarAdrBlock> addresses = Addresses(3, 8);
  KivVarValueBlock values[3];
  values[0].returnCode = 0x00;
  values[0].transportSize = 4;
  values[0].length = 24;
  values[0].data = three;
  values[0].byteCount = 3;
  values[1].returnCode = 0x00;
  values[1].transportSize = 9;
  values[1].length = 7;  // does not match its byte count: sent as it is
  values[1].data = one;
  values[1].byteCount = 1;
  values[2].returnCode = 0x00;
  values[2].transportSize = 9;
  values[2].length = 0;
  values[2].byteCount = 0;  // no value bytes, no buffer needed
  JobData job(kJobWriteVar);
  job.data.writeVar.varAddresses = addresses.data();
  job.data.writeVar.varValues = values;
  job.data.writeVar.varCount = 3;
  uint32_t code = 0;
  EXPECT_EQ(Run<CWriteVarService>(job, &code), 0) << code;

  const std::vector<Bytes> requests = varstest::Requests(line());
  ASSERT_EQ(requests.size(), 1u);
  const Bytes& frame = requests[0];
  const size_t data = 17 + 2 + 3 * 10;
  EXPECT_EQ(varstest::Word(frame, 15), 16);
  EXPECT_EQ(Bytes(frame.begin() + data, frame.end() - 2),
            kivtest::FromHex("00 04 00 18 C1 C2 C3  00 09 00 07 D1  00 09 00 00"));
  // The station answers an item whose length does not fit its bytes itself.
  EXPECT_EQ(Results(job).size(), 3u);
  EXPECT_EQ(Results(job)[0], 0xFF);
  EXPECT_NO_VIOLATIONS(line());
}

// A failure in the second request keeps the first request's answer bytes; a
// failure in the first keeps what the record held before.
TEST_F(WriteVarDirect, FailureKeepsTheAnswersOfCompletedRequests) {
  Writes writes(15, 1);
  {
    JobData job(kJobWriteVar);
    writes.Into(job);
    station().AddFault(Fault::Error(0x81, 0x04, 2));
    uint32_t code = 0;
    EXPECT_EQ(Run<CWriteVarService>(job, &code), 4);
    EXPECT_EQ(job.errorClass, 0x81);
    EXPECT_EQ(job.errorCode, 0x04);
    EXPECT_EQ(Results(job), Bytes(10, 0xFF));
  }
  {
    station().ClearFaults();
    JobData job(kJobWriteVar);
    writes.Into(job);
    station().SetItemCountDelta(1);
    uint32_t code = 0;
    EXPECT_EQ(Run<CWriteVarService>(job, &code), 1);
    EXPECT_EQ(code, kiv::kErrItemCount);
    EXPECT_EQ(V(job.data.writeVar.writeResults), nullptr);
    EXPECT_EQ(V(job.data.writeVar.writeResultCount), 0xFFFF);
  }
  EXPECT_NO_VIOLATIONS(line());
}

// Input that cannot make a valid frame fails the job before anything is
// sent, even when only a later request is at fault.
TEST_F(WriteVarDirect, UnsendableInputIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    uint32_t count;
    uint8_t size;
    void (*spoil)(Writes&);
    uint32_t code;
  };
  const Case cases[] = {
      // 10 items: 19 + 122 + 10 * (4 + 12) = 301 bytes
      {"request over 255 bytes", 10, 12, [](Writes&) {}, kiv::kErrInvalidArgument},
      // 19 + 122 + 10 * 11 = 251 fits, the second request does not
      {"second request over 255 bytes", 20, 7,
       [](Writes& w) {
         for (uint32_t i = 10; i < 20; ++i) w.values[i].byteCount = 20;
         for (uint32_t i = 10; i < 20; ++i) w.bytes[i].resize(20);
         for (uint32_t i = 10; i < 20; ++i) w.values[i].data = w.bytes[i].data();
       },
       kiv::kErrInvalidArgument},
      {"value bytes missing", 12, 2, [](Writes& w) { w.values[11].data = nullptr; },
       kiv::kErrInvalidArgument},
      {"address length 9", 2, 2, [](Writes& w) { w.addresses[0].addressLength = 9; },
       kiv::kErrAddressLength},
      {"address lengths mixed", 2, 2, [](Writes& w) { w.addresses[1].addressLength = 8; },
       kiv::kErrAddressLengthMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writes writes(c.count, c.size);
    c.spoil(writes);
    JobData job(kJobWriteVar);
    writes.Into(job);
    uint32_t code = 0;
    EXPECT_EQ(Run<CWriteVarService>(job, &code), 1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(V(job.data.writeVar.writeResults), nullptr);
  }
  EXPECT_TRUE(line().MasterFrames().empty());
  EXPECT_EQ(station().RequestCount(), 0u);
}

TEST_F(WriteVarDirect, NoVariablesSendNothing) {
  JobData job(kJobWriteVar);
  job.data.writeVar.varCount = 0;
  uint32_t code = 0;
  EXPECT_EQ(Run<CWriteVarService>(job, &code), 0);
  EXPECT_EQ(V(job.data.writeVar.writeResults), nullptr);
  EXPECT_EQ(V(job.data.writeVar.writeResultCount), 0);
  EXPECT_TRUE(line().MasterFrames().empty());
}

}  // namespace
