/*
 * Pins the byte layout of the packed job record at compile time, then checks at run time what a
 * fresh record holds and who owns the buffers it points to. The layout assertions come first
 * because hosts and library share these structures byte for byte. The construction test builds
 * records of different job types and reads the unset markers in the union variant that belongs to
 * each type. The ownership test relies on scope ends: records and their copies are destroyed
 * there, so a buffer freed twice or not at all shows up under the sanitizers.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

// Reads a member of a byte-packed record by value (gtest would bind a
// reference to it, which may be misaligned).
template <typename T>
T V(T value) {
  return value;
}

#include "JobData.h"
#include "VarValueArray.h"

// Offsets are given in pointer widths so that one set of assertions serves 32-bit and 64-bit
// builds. For example, blockDataLength lies at 2 * 8 + 1 = 17 with 8-byte pointers and at 9 with
// 4-byte ones.
constexpr size_t kPtr = sizeof(void*);
static_assert(sizeof(KivVarAdrBlock) == 12);
static_assert(sizeof(KivVarValueBlock) == 5 + kPtr);
static_assert(offsetof(KivVarValueBlock, data) == 4);
static_assert(offsetof(JobData, masterAddress) == 4);
static_assert(offsetof(JobData, jobType) == 8);
static_assert(offsetof(JobData, data) == 9);
static_assert(offsetof(JobData::Transfer, blockNameLength) == kPtr);
static_assert(offsetof(JobData::Transfer, blockDataLength) == 2 * kPtr + 1);
static_assert(offsetof(JobData::Transfer, lengthTextLength) == 3 * kPtr + 5);
static_assert(offsetof(JobData::WriteVar, writeResultCount) == 3 * kPtr);
static_assert(offsetof(JobData::WriteVar, varCount) == 3 * kPtr + 2);
static_assert(offsetof(JobData::ReadVar, varCount) == 2 * kPtr);
static_assert(offsetof(JobData::Bytes, parameterLength) == 2 * kPtr + 2);
static_assert(offsetof(JobData::Association, setupValue3) == 5);
// With 8-byte pointers this is 9 + 24 + 6 = 39: the header, three pointers and the six bytes up to
// and including lengthTextLength.
static_assert(sizeof(JobData) == 9 + 3 * kPtr + 6);  // the transfer variant is the largest

TEST(JobData, ConstructionDefaultsByType) {
  JobData upload(0);
  EXPECT_EQ(V(upload.status), 0u);
  EXPECT_EQ(V(upload.masterAddress), 0xFF);
  EXPECT_EQ(V(upload.stationAddress), 0xFF);
  EXPECT_EQ(V(upload.data.transfer.blockNameLength), 0xFF);
  EXPECT_EQ(V(upload.data.transfer.blockDataLength), 0xFFFFFFFFu);
  EXPECT_EQ(V(upload.data.transfer.blockData), nullptr);

  JobData download(1);
  EXPECT_EQ(V(download.data.transfer.lengthTextLength), 0);
  EXPECT_EQ(V(download.data.transfer.lengthText), nullptr);

  JobData read(6);
  EXPECT_EQ(V(read.data.readVar.varCount), 0xFFFFu);
  JobData write(7);
  EXPECT_EQ(V(write.data.writeVar.writeResultCount), 0xFFFF);
  EXPECT_EQ(V(write.data.writeVar.varCount), 0xFFFFu);
  EXPECT_EQ(V(write.data.writeVar.writeResults), nullptr);

  JobData association(11);
  EXPECT_EQ(V(association.data.association.setupByte), 0xFF);
  // These wider fields start at 0x00FF, not 0xFFFF, so a test for "unset" must compare with
  // exactly that value.
  EXPECT_EQ(V(association.data.association.setupValue1), 0x00FF);
  EXPECT_EQ(V(association.data.association.setupValue2), 0x00FF);
  EXPECT_EQ(V(association.data.association.setupValue3), 0x00FF);

  JobData fdl(13);
  EXPECT_EQ(V(fdl.data.fdl.fdlStatus), 0xFF);
  JobData start(8);
  EXPECT_EQ(V(start.data.program.piResult), 0);

  JobData other(20);
  EXPECT_EQ(V(other.jobType), 20);
  // The job type is stored in one byte, so only the low byte of a wider argument survives: 0x1FF
  // becomes 0xFF.
  JobData wide(0x1FF);
  EXPECT_EQ(V(wide.jobType), 0xFF);
}

TEST(JobData, ByteHelpers) {
  // "First" means the high-order byte of the value, not the one at the lower address.
  EXPECT_EQ(GetFirstByte(0x1234), 0x12);
  EXPECT_EQ(GetSecondByte(0x1234), 0x34);
  uint16_t value = 0x1234;
  SetFirstByte(&value, 0xAB);
  EXPECT_EQ(value, 0xAB34);
  value = 0x1234;
  SetSecondByte(&value, 0xAB);
  EXPECT_EQ(value, 0x12AB);
  KivVarValueBlock block;
  EXPECT_EQ(V(block.returnCode), 0);
  EXPECT_EQ(V(block.length), 0);
  EXPECT_EQ(V(block.data), nullptr);
  EXPECT_EQ(V(block.byteCount), 0);
}

// Destroying records releases exactly the library's buffers (the sanitizers
// prove it): host buffers stay, copies own their own result buffers.
TEST(JobData, ReleaseAndCopyOwnership) {
  uint8_t hostName[3] = {1, 2, 3};
  {
    JobData upload(0);
    upload.data.transfer.blockName = hostName;
    // The record will release this with its own destructor, so it has to come from new[];
    // blockName above points to a stack array and must never be freed.
    upload.data.transfer.blockData = new uint8_t[4]{9, 8, 7, 6};
    upload.data.transfer.blockDataLength = 4;
    JobData copy(upload);
    ASSERT_NE(V(copy.data.transfer.blockData), V(upload.data.transfer.blockData));
    EXPECT_EQ(V(copy.data.transfer.blockData[3]), 6);
    JobData assigned(0);
    assigned = upload;
    // The second assignment replaces a buffer the record already owns, which has to be released or
    // it leaks.
    assigned = copy;
    EXPECT_EQ(V(assigned.data.transfer.blockName), hostName);

    // An empty upload still owns a buffer; its copy gets one of its own.
    JobData empty(0);
    // Length zero with a non-null pointer: a copy that looked only at the length would leave its
    // pointer null.
    empty.data.transfer.blockData = new uint8_t[1];
    empty.data.transfer.blockDataLength = 0;
    JobData emptyCopy(empty);
    EXPECT_NE(V(emptyCopy.data.transfer.blockData), nullptr);
    EXPECT_NE(V(emptyCopy.data.transfer.blockData), V(empty.data.transfer.blockData));
  }
  {
    JobData read(6);
    read.data.readVar.varCount = 2;
    read.data.readVar.varValues = kiv::NewValueArray(2);
    // Only the first block gets data; the second stays null and must be copied as null.
    read.data.readVar.varValues[0].data = new uint8_t[2]{1, 2};
    read.data.readVar.varValues[0].byteCount = 2;
    JobData copy(6);
    copy = read;
    EXPECT_NE(V(copy.data.readVar.varValues), V(read.data.readVar.varValues));
    // The copy has to reach two levels down, to the array of blocks and to the bytes each block
    // points to.
    EXPECT_EQ(V(copy.data.readVar.varValues[0].data[1]), 2);
    EXPECT_EQ(V(copy.data.readVar.varValues[1].data), nullptr);
  }
  {
    JobData universal(12);
    universal.data.bytes.answerBytes = new uint8_t[1]{5};
    universal.data.bytes.answerByteCount = 1;
    // Nothing is compared here: the check is that both records can be destroyed at the end of the
    // scope.
    JobData copy(universal);
    JobData write(7);
    write.data.writeVar.writeResults = new uint8_t[2]{0xFF, 0xFF};
    write.data.writeVar.writeResultCount = 2;
    JobData writeCopy(write);
    EXPECT_EQ(V(writeCopy.data.writeVar.writeResults[1]), 0xFF);
  }
  EXPECT_EQ(hostName[0], 1);
}
