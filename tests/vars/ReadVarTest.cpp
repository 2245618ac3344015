// Reading variables end to end against the simulated station: chunking,
// address lengths, the byte count of the items and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "JobData.h"
#include "KivErrors.h"
#include "ReadVarService.h"
#include "VarsFixture.h"

namespace {

using kivsim::Fault;
using kivtest::Bytes;
using kivtest::FromHex;
using varstest::Addresses;
using varstest::ItemKey;
using varstest::V;
using varstest::ValueBytes;

class ReadVarManager : public varstest::ManagerLine {};
class ReadVarDirect : public varstest::DirectLine {};

Bytes ValueOf(uint32_t i) {
  return {static_cast<uint8_t>(0xA0 + i), static_cast<uint8_t>(i)};
}

// 25 variables: the first and last ten with 8 address bytes, the middle ten
// with 10: three requests of 10, 10 and 5 items, each of one address length.
TEST_F(ReadVarManager, TwentyFiveVariablesInThreeRequestsOfMixedAddressLengths) {
  std::vector<uint8_t> lengths(25, 8);
  for (uint32_t i = 10; i < 20; ++i) lengths[i] = 10;
  std::vector<KivVarAdrBlock> addresses = Addresses(lengths);
  for (uint32_t i = 0; i < 25; ++i) station().SetVar(ItemKey(addresses[i]), ValueOf(i));
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 25;

  ASSERT_EQ(manager().ReadVar(varstest::Job(job)), 0) << V(job.status);
  EXPECT_EQ(V(job.status), 0u);
  ASSERT_NE(V(job.data.readVar.varValues), nullptr);
  for (uint32_t i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    const KivVarValueBlock& value = job.data.readVar.varValues[i];
    EXPECT_EQ(value.returnCode, 0xFF);
    EXPECT_EQ(value.transportSize, 4);
    EXPECT_EQ(V(value.length), 16);
    EXPECT_EQ(ValueBytes(value), ValueOf(i));
  }

  const std::vector<Bytes> requests = varstest::Requests(line());
  ASSERT_EQ(requests.size(), 3u);
  const size_t items[] = {10, 10, 5};
  const size_t itemBytes[] = {10, 12, 10};
  for (size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const Bytes& frame = requests[r];
    EXPECT_EQ(frame.size(), 19 + 2 + items[r] * itemBytes[r]);
    EXPECT_EQ(frame[8], 1);                  // PDU type
    EXPECT_EQ(varstest::Word(frame, 9), 0);  // redundancy id
    EXPECT_EQ(varstest::Word(frame, 13), 2 + items[r] * itemBytes[r]);
    EXPECT_EQ(varstest::Word(frame, 15), 0);  // no data
    EXPECT_EQ(frame[17], 0x04);
    EXPECT_EQ(frame[18], items[r]);
    // The first item of the request, as the block holds it.
    const Bytes first = ItemKey(addresses[r * 10]);
    EXPECT_EQ(Bytes(frame.begin() + 19, frame.begin() + 19 + static_cast<long>(first.size())),
              first);
  }
  EXPECT_NO_VIOLATIONS(line());
}

// One answer whose items carry 1, 2 and 4 bytes (item offsets 0, 5 and 11),
// a transport size that counts bytes, and an empty and an unknown item.
TEST_F(ReadVarManager, ItemsAreTakenBackToBackByTheirByteCount) {
  struct Case {
    Bytes value;
    uint8_t transportSize;
    uint16_t length;  // as the answer carries it
    uint8_t returnCode;
  };
  const Case cases[] = {
      {{0x11}, 4, 8, 0xFF},
      {{0x21, 0x22}, 4, 16, 0xFF},
      {{0x41, 0x42, 0x43, 0x44}, 4, 32, 0xFF},
      {{0x91, 0x92, 0x93}, 9, 3, 0xFF},
      {{}, 4, 0, 0xFF},
      {{}, 0, 0, 0x0A},  // unknown to the station
  };
  std::vector<KivVarAdrBlock> addresses = Addresses(std::size(cases), 10);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].returnCode == 0xFF)
      station().SetVar(ItemKey(addresses[i]), cases[i].value, cases[i].transportSize);
  }
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = static_cast<uint32_t>(addresses.size());

  ASSERT_EQ(manager().ReadVar(varstest::Job(job)), 0) << V(job.status);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const KivVarValueBlock& value = job.data.readVar.varValues[i];
    EXPECT_EQ(value.returnCode, cases[i].returnCode);
    EXPECT_EQ(value.transportSize, cases[i].transportSize);
    EXPECT_EQ(V(value.length), cases[i].length);
    EXPECT_EQ(value.byteCount, cases[i].value.size());
    EXPECT_EQ(value.data == nullptr, cases[i].value.empty());
    EXPECT_EQ(ValueBytes(value), cases[i].value);
  }
  EXPECT_NO_VIOLATIONS(line());
}

// The record owns the values of its last read; reading it again releases the
// first values (the leak checker of the sanitizer build sees any left over).
TEST_F(ReadVarManager, ARecordReadTwiceHoldsTheSecondValues) {
  std::vector<KivVarAdrBlock> addresses = Addresses(12, 10);
  for (uint8_t i = 0; i < 12; ++i) station().SetVar(ItemKey(addresses[i]), {i});
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 12;
  ASSERT_EQ(manager().ReadVar(varstest::Job(job)), 0) << V(job.status);
  const KivVarValueBlock* first = job.data.readVar.varValues;
  ASSERT_NE(first, nullptr);

  station().SetVar(ItemKey(addresses[11]), {0x5A, 0x5B});
  ASSERT_EQ(manager().ReadVar(&job), 0) << V(job.status);
  ASSERT_NE(V(job.data.readVar.varValues), nullptr);
  EXPECT_EQ(ValueBytes(job.data.readVar.varValues[0]), Bytes{0});
  EXPECT_EQ(ValueBytes(job.data.readVar.varValues[11]), (Bytes{0x5A, 0x5B}));

  // The host reads more, then fewer variables with the same record: the
  // earlier arrays are released by their own length, not by the new count
  // (the sanitizers catch an overrun or a leak).
  std::vector<KivVarAdrBlock> more = Addresses(25, 10);
  job.data.readVar.varAddresses = more.data();
  job.data.readVar.varCount = 25;
  ASSERT_EQ(manager().ReadVar(&job), 0) << V(job.status);
  job.data.readVar.varCount = 3;
  ASSERT_EQ(manager().ReadVar(&job), 0) << V(job.status);
  EXPECT_EQ(ValueBytes(job.data.readVar.varValues[2]), Bytes{2});
  job.data.readVar.varCount = 40;  // changed once more before the record goes
  EXPECT_NO_VIOLATIONS(line());
}

// The station's variables preloaded from a text file of item and value in
// hex, with an optional transport size, and read through the manager.
TEST_F(ReadVarManager, VariablesPreloadedFromATextFile) {
  std::vector<KivVarAdrBlock> addresses = Addresses(3, 10);
  const std::string path = ::testing::TempDir() + "readvar_vars.txt";
  {
    auto compact = [](const Bytes& bytes) {
      std::string hex = kivtest::ToHex(bytes);
      hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
      return hex;
    };
    std::ofstream file(path);
    file << "# item value [transport size]\n"
         << compact(ItemKey(addresses[0])) << " 1234\n"
         << compact(ItemKey(addresses[1])) << " ABCDEF 9  # bytes\n";
  }
  std::string error;
  ASSERT_TRUE(station().LoadVars(path, &error)) << error;
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 3;
  ASSERT_EQ(manager().ReadVar(varstest::Job(job)), 0) << V(job.status);
  const KivVarValueBlock* values = job.data.readVar.varValues;
  EXPECT_EQ(ValueBytes(values[0]), (Bytes{0x12, 0x34}));
  EXPECT_EQ(values[0].transportSize, 4);
  EXPECT_EQ(V(values[0].length), 16);
  EXPECT_EQ(ValueBytes(values[1]), (Bytes{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(values[1].transportSize, 9);
  EXPECT_EQ(V(values[1].length), 3);
  EXPECT_EQ(values[2].returnCode, 0x0A);  // not in the file
  EXPECT_EQ(V(values[2].data), nullptr);
  EXPECT_NO_VIOLATIONS(line());
}

// A station error through the manager: result 4, the station's bytes in the
// record, no values.
TEST_F(ReadVarManager, StationErrorGivesFourWithItsBytesAndNoValues) {
  std::vector<KivVarAdrBlock> addresses = Addresses(3, 8);
  station().AddFault(Fault::Error(0x85, 0x00));
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 3;
  EXPECT_EQ(manager().ReadVar(varstest::Job(job)), 4);
  EXPECT_EQ(job.errorClass, 0x85);
  EXPECT_EQ(job.errorCode, 0x00);
  EXPECT_EQ(V(job.data.readVar.varValues), nullptr);
  EXPECT_NO_VIOLATIONS(line());
}

// --- on the service directly -------------------------------------------------

// The address-length rules fail the job before its request is sent.
TEST_F(ReadVarDirect, AddressLengthsAreCheckedPerRequest) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    uint32_t code;
    size_t sentRequests;
  };
  const Case cases[] = {
      {"first of 9 bytes", {9, 9}, kiv::kErrAddressLength, 0},
      {"first of 0 bytes", {0}, kiv::kErrAddressLength, 0},
      {"mixed in one request", {10, 10, 8}, kiv::kErrAddressLengthMismatch, 0},
      {"mixed in the second request",
       {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 10, 8},
       kiv::kErrAddressLengthMismatch,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station().ClearLog();
    std::vector<KivVarAdrBlock> addresses = Addresses(c.lengths);
    JobData job(kJobReadVar);
    job.data.readVar.varAddresses = addresses.data();
    job.data.readVar.varCount = static_cast<uint32_t>(addresses.size());
    uint32_t code = 0;
    EXPECT_EQ(Run<CReadVarService>(job, &code), 1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(V(job.data.readVar.varValues), nullptr);
    EXPECT_EQ(varstest::Requests(line()).size(), c.sentRequests);
  }
  EXPECT_NO_VIOLATIONS(line());
}

// Answers the station gets wrong leave the record without values.
TEST_F(ReadVarDirect, AnswerFaultsReturnNoValues) {
  std::vector<KivVarAdrBlock> addresses = Addresses(10, 10);
  for (uint8_t i = 0; i < 10; ++i) station().SetVar(ItemKey(addresses[i]), {i, i});
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 10;
  uint32_t code = 0;

  station().SetItemCountDelta(-1);  // 9 items to a request of 10
  EXPECT_EQ(Run<CReadVarService>(job, &code), 1);
  EXPECT_EQ(code, kiv::kErrItemCount);
  EXPECT_EQ(V(job.data.readVar.varValues), nullptr);
  station().SetItemCountDelta(0);

  station().AddFault(Fault::Error(0x85, 0x00));
  EXPECT_EQ(Run<CReadVarService>(job, &code), 4);
  EXPECT_EQ(job.errorClass, 0x85);
  EXPECT_EQ(job.errorCode, 0x00);
  EXPECT_EQ(V(job.data.readVar.varValues), nullptr);
  EXPECT_NO_VIOLATIONS(line());
}

// Items whose lengths do not fit the answer's data section fail the job with
// 0x120; nothing behind the data section is read.
TEST_F(ReadVarDirect, ItemsRunningPastTheDataSectionFailWith0x120) {
  struct Case {
    const char* name;
    Bytes data;  // for a request of two items
  };
  const Case cases[] = {
      {"value longer than the data", {0xFF, 0x09, 0x00, 0x01, 0x55, 0xFF, 0x09, 0x00, 0x05, 0x01}},
      {"bits longer than the data", {0xFF, 0x04, 0x00, 0x08, 0x55, 0xFF, 0x04, 0x00, 0x18, 0x01}},
      {"second item missing", {0xFF, 0x09, 0x00, 0x01, 0x55}},
      {"second item header cut", {0xFF, 0x09, 0x00, 0x01, 0x55, 0xFF, 0x09}},
      {"no data", {}},
  };
  std::vector<KivVarAdrBlock> addresses = Addresses(2, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station().SetAppHook([&](const kivsim::Request&) {
      kivsim::Answer answer;
      answer.params = {0x04, 0x02};
      answer.data = c.data;
      return std::optional<kivsim::Answer>(answer);
    });
    JobData job(kJobReadVar);
    job.data.readVar.varAddresses = addresses.data();
    job.data.readVar.varCount = 2;
    uint32_t code = 0;
    EXPECT_EQ(Run<CReadVarService>(job, &code), 1);
    EXPECT_EQ(code, kiv::kErrItemLength);
    EXPECT_EQ(V(job.data.readVar.varValues), nullptr);
  }
  EXPECT_NO_VIOLATIONS(line());
}

// An answer whose PDU data length claims more bytes than its frame holds
// fails with 0x11F; nothing behind the frame's payload is read.
TEST_F(ReadVarDirect, DataLengthBeyondTheFrameFailsWith0x11F) {
  // Data length 9, but only one item of five bytes behind the parameters.
  AnswerFirstPollWith(
      FromHex("68 00 00 68 00 02 08 32 03 00 00 00 00 00 02 00 09 00 00"
              "04 01 FF 04 00 08 55 00 16"));
  std::vector<KivVarAdrBlock> addresses = Addresses(1, 10);
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 1;
  uint32_t code = 0;
  EXPECT_EQ(Run<CReadVarService>(job, &code), 1);
  EXPECT_EQ(code, kiv::kErrDataLength);
  EXPECT_EQ(V(job.data.readVar.varValues), nullptr);
  EXPECT_NO_VIOLATIONS(line());
}

// Transport size 4 counts bits: a length that is no multiple of 8 still takes
// the whole last byte, so the next item starts where the station put it.
TEST_F(ReadVarDirect, BitLengthsRoundUpToWholeBytes) {
  station().SetAppHook([](const kivsim::Request&) {
    kivsim::Answer answer;
    answer.params = {0x04, 0x02};
    answer.data = {0xFF, 0x04, 0x00, 0x0C, 0xAB, 0xC0, 0xFF, 0x09, 0x00, 0x01, 0x77};
    return std::optional<kivsim::Answer>(answer);
  });
  std::vector<KivVarAdrBlock> addresses = Addresses(2, 10);
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 2;
  uint32_t code = 0;
  ASSERT_EQ(Run<CReadVarService>(job, &code), 0) << code;
  EXPECT_EQ(ValueBytes(job.data.readVar.varValues[0]), (Bytes{0xAB, 0xC0}));
  EXPECT_EQ(V(job.data.readVar.varValues[0].length), 12);
  EXPECT_EQ(ValueBytes(job.data.readVar.varValues[1]), Bytes{0x77});
  EXPECT_NO_VIOLATIONS(line());
}

// A failure in a later request releases the values of the earlier ones and
// leaves the record as it was.
TEST_F(ReadVarDirect, FailureInTheSecondRequestKeepsTheRecord) {
  std::vector<KivVarAdrBlock> addresses = Addresses(15, 8);
  for (uint8_t i = 0; i < 15; ++i) station().SetVar(ItemKey(addresses[i]), {i, 1, 2});
  station().AddFault(Fault::Error(0x81, 0x04, 2));
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 15;
  uint32_t code = 0;
  EXPECT_EQ(Run<CReadVarService>(job, &code), 4);
  EXPECT_EQ(job.errorClass, 0x81);
  EXPECT_EQ(job.errorCode, 0x04);
  EXPECT_EQ(V(job.data.readVar.varValues), nullptr);
  EXPECT_EQ(varstest::Requests(line()).size(), 2u);
  EXPECT_NO_VIOLATIONS(line());
}

TEST_F(ReadVarDirect, NoVariablesSendNothingAndGiveAnEmptyArray) {
  JobData job(kJobReadVar);
  job.data.readVar.varCount = 0;
  uint32_t code = 0;
  EXPECT_EQ(Run<CReadVarService>(job, &code), 0);
  EXPECT_NE(V(job.data.readVar.varValues), nullptr);
  EXPECT_TRUE(line().MasterFrames().empty());
}

TEST_F(ReadVarDirect, MissingAddressesAreRefused) {
  JobData job(kJobReadVar);
  job.data.readVar.varCount = 3;
  uint32_t code = 0;
  EXPECT_EQ(Run<CReadVarService>(job, &code), 1);
  EXPECT_EQ(code, kiv::kErrInvalidArgument);
  EXPECT_TRUE(line().MasterFrames().empty());
}

// CRC mode on a modem line: no short acknowledgement, no polls, a trailer on
// every frame.
TEST_F(ReadVarDirect, ReadInCrcMode) {
  kivtest::LineOptions options;
  options.crcMode = true;
  Open(options);
  std::vector<KivVarAdrBlock> addresses = Addresses(12, 10);
  for (uint8_t i = 0; i < 12; ++i) station().SetVar(ItemKey(addresses[i]), {i, 0x42});
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = addresses.data();
  job.data.readVar.varCount = 12;
  uint32_t code = 0;
  ASSERT_EQ(Run<CReadVarService>(job, &code), 0) << code;
  for (uint8_t i = 0; i < 12; ++i)
    EXPECT_EQ(ValueBytes(job.data.readVar.varValues[i]), (Bytes{i, 0x42}));
  EXPECT_EQ(line().CountMasterFrames(0x10), 0u);
  EXPECT_EQ(varstest::Requests(line()).size(), 2u);
  EXPECT_NO_VIOLATIONS(line());
}

}  // namespace
