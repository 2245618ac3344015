#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "JobData.h"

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
static_assert(sizeof(JobData) == 9 + 3 * kPtr + 6);  // the transfer variant is the largest

TEST(JobData, ConstructionDefaultsByType) {
  JobData upload(0);
  EXPECT_EQ(upload.status, 0u);
  EXPECT_EQ(upload.masterAddress, 0xFF);
  EXPECT_EQ(upload.stationAddress, 0xFF);
  EXPECT_EQ(upload.data.transfer.blockNameLength, 0xFF);
  EXPECT_EQ(upload.data.transfer.blockDataLength, 0xFFFFFFFFu);
  EXPECT_EQ(upload.data.transfer.blockData, nullptr);

  JobData download(1);
  EXPECT_EQ(download.data.transfer.lengthTextLength, 0);
  EXPECT_EQ(download.data.transfer.lengthText, nullptr);

  JobData read(6);
  EXPECT_EQ(read.data.readVar.varCount, 0xFFFFu);
  JobData write(7);
  EXPECT_EQ(write.data.writeVar.writeResultCount, 0xFFFF);
  EXPECT_EQ(write.data.writeVar.varCount, 0xFFFFu);
  EXPECT_EQ(write.data.writeVar.writeResults, nullptr);

  JobData association(11);
  EXPECT_EQ(association.data.association.setupByte, 0xFF);
  EXPECT_EQ(association.data.association.setupValue1, 0x00FF);
  EXPECT_EQ(association.data.association.setupValue2, 0x00FF);
  EXPECT_EQ(association.data.association.setupValue3, 0x00FF);

  JobData fdl(13);
  EXPECT_EQ(fdl.data.fdl.fdlStatus, 0xFF);
  JobData start(8);
  EXPECT_EQ(start.data.program.piResult, 0);

  JobData other(20);
  EXPECT_EQ(other.jobType, 20);
  JobData wide(0x1FF);
  EXPECT_EQ(wide.jobType, 0xFF);
}

TEST(JobData, ByteHelpers) {
  EXPECT_EQ(GetFirstByte(0x1234), 0x12);
  EXPECT_EQ(GetSecondByte(0x1234), 0x34);
  uint16_t value = 0x1234;
  SetFirstByte(&value, 0xAB);
  EXPECT_EQ(value, 0xAB34);
  value = 0x1234;
  SetSecondByte(&value, 0xAB);
  EXPECT_EQ(value, 0x12AB);
  KivVarValueBlock block;
  EXPECT_EQ(block.returnCode, 0);
  EXPECT_EQ(block.length, 0);
  EXPECT_EQ(block.data, nullptr);
  EXPECT_EQ(block.byteCount, 0);
}

// Destroying records releases exactly the library's buffers (the sanitizers
// prove it): host buffers stay, copies own their own result buffers.
TEST(JobData, ReleaseAndCopyOwnership) {
  uint8_t hostName[3] = {1, 2, 3};
  {
    JobData upload(0);
    upload.data.transfer.blockName = hostName;
    upload.data.transfer.blockData = new uint8_t[4]{9, 8, 7, 6};
    upload.data.transfer.blockDataLength = 4;
    JobData copy(upload);
    ASSERT_NE(copy.data.transfer.blockData, upload.data.transfer.blockData);
    EXPECT_EQ(copy.data.transfer.blockData[3], 6);
    JobData assigned(0);
    assigned = upload;
    assigned = copy;
    EXPECT_EQ(assigned.data.transfer.blockName, hostName);
  }
  {
    JobData read(6);
    read.data.readVar.varCount = 2;
    read.data.readVar.varValues = new KivVarValueBlock[2];
    read.data.readVar.varValues[0].data = new uint8_t[2]{1, 2};
    read.data.readVar.varValues[0].byteCount = 2;
    JobData copy(6);
    copy = read;
    EXPECT_NE(copy.data.readVar.varValues, read.data.readVar.varValues);
    EXPECT_EQ(copy.data.readVar.varValues[0].data[1], 2);
    EXPECT_EQ(copy.data.readVar.varValues[1].data, nullptr);
  }
  {
    JobData universal(12);
    universal.data.bytes.answerBytes = new uint8_t[1]{5};
    universal.data.bytes.answerByteCount = 1;
    JobData copy(universal);
    JobData write(7);
    write.data.writeVar.writeResults = new uint8_t[2]{0xFF, 0xFF};
    write.data.writeVar.writeResultCount = 2;
    JobData writeCopy(write);
    EXPECT_EQ(writeCopy.data.writeVar.writeResults[1], 0xFF);
  }
  EXPECT_EQ(hostName[0], 1);
}
