#include "JobData.h"

#include "VarValueArray.h"

#include <cstring>
#include <new>

KivVarAdrBlock::KivVarAdrBlock() {}  // leaves the bytes as they are
KivVarAdrBlock::~KivVarAdrBlock() = default;
KivVarAdrBlock& KivVarAdrBlock::operator=(const KivVarAdrBlock& other) = default;

KivVarValueBlock::KivVarValueBlock()
    : returnCode(0), transportSize(0), length(0), data(nullptr), byteCount(0) {}
KivVarValueBlock& KivVarValueBlock::operator=(const KivVarValueBlock& other) = default;

JobData::JobData(unsigned int type)
    : status(0),
      masterAddress(0xFF),
      stationAddress(0xFF),
      errorClass(0),
      errorCode(0),
      jobType(static_cast<uint8_t>(type)) {
  std::memset(static_cast<void*>(&data), 0, sizeof(data));
  switch (jobType) {
    case kJobUpload:
      data.transfer.blockName = nullptr;
      data.transfer.blockNameLength = 0xFF;
      data.transfer.blockData = nullptr;
      data.transfer.blockDataLength = 0xFFFFFFFFu;
      break;
    case kJobMMDownload:
    case kJobMSDownload:
      data.transfer.blockName = nullptr;
      data.transfer.blockNameLength = 0xFF;
      data.transfer.blockData = nullptr;
      data.transfer.blockDataLength = 0xFFFFFFFFu;
      data.transfer.lengthText = nullptr;
      data.transfer.lengthTextLength = 0;
      break;
    case kJobFileUpload:
    case kJobFileMMDownloadText:
    case kJobFileMSDownloadText:
    case kJobFileMMDownload:
    case kJobFileMSDownload:
      data.file.blockName = nullptr;
      data.file.blockNameLength = 0xFF;
      data.file.fileName = nullptr;
      break;
    case kJobReadVar:
      data.readVar.varAddresses = nullptr;
      data.readVar.varValues = nullptr;
      data.readVar.varCount = 0xFFFF;
      break;
    case kJobWriteVar:
      data.writeVar.varAddresses = nullptr;
      data.writeVar.varValues = nullptr;
      data.writeVar.writeResults = nullptr;
      data.writeVar.writeResultCount = 0xFFFF;
      data.writeVar.varCount = 0xFFFF;
      break;
    case kJobPiStart:
    case kJobPiStop: data.program.piResult = 0; break;
    case kJobDE2:
    case kJobUniversal: break;  // all zero and null
    case kJobAssociation:
      data.association.setupByte = 0xFF;
      data.association.setupValue1 = 0x00FF;
      data.association.setupValue2 = 0x00FF;
      data.association.setupValue3 = 0x00FF;
      break;
    case kJobFdlStatus: data.fdl.fdlStatus = 0xFF; break;
    default: break;  // only the head
  }
}

JobData::JobData(const JobData& other) : status(0), jobType(other.jobType) {
  std::memset(static_cast<void*>(&data), 0, sizeof(data));
  CopyFrom(other);
}

JobData& JobData::operator=(const JobData& other) {
  if (this == &other) return *this;
  ReleaseResults();
  CopyFrom(other);
  return *this;
}

JobData::~JobData() {
  try {
    ReleaseResults();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor drops what it cannot release
  }
}

void JobData::ReleaseResults() {
  switch (jobType) {
    case kJobUpload:
      // The buffer of a type-0 record is always the library's; it is released
      // also when its length is 0 (an empty upload still owns a buffer).
      delete[] data.transfer.blockData;
      data.transfer.blockData = nullptr;
      data.transfer.blockDataLength = 0;
      break;
    case kJobReadVar:
      // The array knows its own length: varCount may have changed since.
      kiv::DeleteValueArray(data.readVar.varValues);
      data.readVar.varValues = nullptr;
      data.readVar.varCount = 0;
      break;
    case kJobWriteVar:
      delete[] data.writeVar.writeResults;
      data.writeVar.writeResults = nullptr;
      data.writeVar.writeResultCount = 0;
      break;
    case kJobDE2:
    case kJobUniversal:
      delete[] data.bytes.answerBytes;
      data.bytes.answerBytes = nullptr;
      data.bytes.answerByteCount = 0;
      break;
    default: break;
  }
}

namespace {

// A copy of count bytes; null for a null source or when memory runs out.
uint8_t* CopyBytes(const uint8_t* source, size_t count) {
  if (source == nullptr) return nullptr;
  auto* copy = new (std::nothrow) uint8_t[count == 0 ? 1 : count];
  if (copy != nullptr && count != 0) std::memcpy(copy, source, count);
  return copy;
}

}  // namespace

// Copies every byte of the record, then gives this record its own copies of the
// library-owned result buffers so that each record releases only its own. A
// buffer that cannot be copied for want of memory is left out of the copy
// (null, count 0), so that no pointer ever stands in two records.
void JobData::CopyFrom(const JobData& other) {
  status = other.status;
  masterAddress = other.masterAddress;
  stationAddress = other.stationAddress;
  errorClass = other.errorClass;
  errorCode = other.errorCode;
  jobType = other.jobType;
  std::memcpy(&data, &other.data, sizeof(data));
  switch (jobType) {
    case kJobUpload: {
      const uint32_t length = other.data.transfer.blockDataLength;
      // An empty upload owns a buffer too; its copy gets one of its own.
      data.transfer.blockData =
          length != 0xFFFFFFFFu ? CopyBytes(other.data.transfer.blockData, length) : nullptr;
      if (data.transfer.blockData == nullptr && other.data.transfer.blockData != nullptr)
        data.transfer.blockDataLength = 0;
      break;
    }
    case kJobReadVar: {
      const KivVarValueBlock* source = other.data.readVar.varValues;
      if (source == nullptr) break;
      const uint32_t count = kiv::ValueArrayCount(source);
      KivVarValueBlock* values = kiv::NewValueArray(count);
      data.readVar.varValues = values;
      if (values == nullptr) {
        data.readVar.varCount = 0;
        break;
      }
      for (uint32_t i = 0; i < count; ++i) {
        values[i] = source[i];
        values[i].data = CopyBytes(source[i].data, source[i].byteCount);
        if (values[i].data == nullptr && source[i].data != nullptr) values[i].byteCount = 0;
      }
      break;
    }
    case kJobWriteVar:
      data.writeVar.writeResults =
          CopyBytes(other.data.writeVar.writeResults, other.data.writeVar.writeResultCount);
      if (data.writeVar.writeResults == nullptr && other.data.writeVar.writeResults != nullptr)
        data.writeVar.writeResultCount = 0;
      break;
    case kJobDE2:
    case kJobUniversal:
      data.bytes.answerBytes =
          CopyBytes(other.data.bytes.answerBytes, other.data.bytes.answerByteCount);
      if (data.bytes.answerBytes == nullptr && other.data.bytes.answerBytes != nullptr)
        data.bytes.answerByteCount = 0;
      break;
    default: break;
  }
}

uint8_t GetFirstByte(uint16_t value) {
  return static_cast<uint8_t>(value >> 8);
}
uint8_t GetSecondByte(uint16_t value) {
  return static_cast<uint8_t>(value & 0xFF);
}
void SetFirstByte(uint16_t* target, uint8_t value) {
  if (target == nullptr) return;
  *target = static_cast<uint16_t>((*target & 0x00FF) | (value << 8));
}
void SetSecondByte(uint16_t* target, uint8_t value) {
  if (target == nullptr) return;
  *target = static_cast<uint16_t>((*target & 0xFF00) | value);
}

void KivFreeBuffer(uint8_t* buffer) {
  delete[] buffer;
}
