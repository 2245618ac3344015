// The job parameter block and its companion records. A host builds a JobData
// for a job type, fills its inputs and hands it to a CKivManager operation; the
// worker writes the outputs into the same record. Buffers the library allocates
// for results hang off the record and are released by its destructor.
//
// All-ones values of a member's width mean "unset".
#pragma once

#include <cstdint>

#include "KivExport.h"

#pragma pack(push, 1)

// One variable's address, as it goes into a request: addressLength + 2 bytes
// are sent; an array steps by whole blocks.
struct KIV_API KivVarAdrBlock {
  uint8_t itemSpec;
  uint8_t addressLength;  // 8 or 10
  uint8_t address[10];

  KivVarAdrBlock();  // does nothing
  ~KivVarAdrBlock();
  KivVarAdrBlock& operator=(const KivVarAdrBlock& other);  // every byte
};

// One variable's value.
struct KIV_API KivVarValueBlock {
  uint8_t returnCode;     // read: from the answer; write: sent as the item's first byte
  uint8_t transportSize;  // size code of the value, as on the wire
  uint16_t length;        // as on the wire (bits for transport size 4), host order
  uint8_t* data;          // read: library buffer (null for length 0); write: host's
  uint8_t byteCount;      // number of bytes at data

  KivVarValueBlock();                                          // all zero, data null
  KivVarValueBlock& operator=(const KivVarValueBlock& other);  // every member, data shared
};

// Job types.
enum KivJobType : uint8_t {
  kJobUpload = 0,
  kJobMMDownload = 1,  // target-driven download
  kJobMSDownload = 2,  // master-driven download
  kJobFileUpload = 3,
  kJobFileMMDownloadText = 4,
  kJobFileMSDownloadText = 5,
  kJobReadVar = 6,
  kJobWriteVar = 7,
  kJobPiStart = 8,
  kJobPiStop = 9,
  kJobDE2 = 10,
  kJobAssociation = 11,
  kJobUniversal = 12,
  kJobFdlStatus = 13,
  kJobFileMMDownload = 14,
  kJobFileMSDownload = 15,
};

// The job parameter block: a head, then one variant per job type, all of
// them over the same bytes.
struct KIV_API JobData {
  // Common head.
  uint32_t status;         // the job's error code after the job
  uint8_t masterAddress;   // source address of every telegram (0xFF unset)
  uint8_t stationAddress;  // destination address of every telegram (0xFF unset)
  uint8_t errorClass;      // error class byte of the station's answer
  uint8_t errorCode;       // error code byte of the station's answer
  uint8_t jobType;         // selects the variant and the service

  // Types 0, 1, 2.
  struct Transfer {
    uint8_t* blockName;        // host's bytes, blockNameLength of them
    uint8_t blockNameLength;   // at most 128; 0xFF unset
    uint8_t* blockData;        // download: host's bytes; upload: library buffer
    uint32_t blockDataLength;  // 0xFFFFFFFF unset
    uint8_t* lengthText;       // downloads: extra bytes of the begin request
    uint8_t lengthTextLength;  // 0xFF unset
  };
  // Types 3, 4, 5, 14, 15.
  struct File {
    uint8_t* blockName;
    uint8_t blockNameLength;
    char* fileName;  // zero-terminated path, host's memory
    uint8_t reserved[5];
  };
  // Type 6.
  struct ReadVar {
    KivVarAdrBlock* varAddresses;  // host's array
    KivVarValueBlock* varValues;   // library array on success
    uint32_t varCount;             // 0xFFFF unset
  };
  // Type 7.
  struct WriteVar {
    KivVarAdrBlock* varAddresses;  // host's array
    KivVarValueBlock* varValues;   // host's array
    uint8_t* writeResults;         // library buffer: the station's answer bytes
    uint16_t writeResultCount;
    uint32_t varCount;  // 0xFFFF unset
  };
  // Types 8, 9.
  struct Program {
    uint8_t piResult;  // 0xFF confirmed, else the station's refusal byte
  };
  // Types 10, 12.
  struct Bytes {
    uint8_t* requestBytes;  // parameter bytes then data bytes, host's memory
    uint8_t requestByteCount;
    uint8_t* answerBytes;  // library buffer
    uint8_t answerByteCount;
    uint16_t parameterLength;
    uint16_t dataLength;
  };
  // Type 11.
  struct Association {
    uint8_t setupByte;
    uint16_t setupValue1;
    uint16_t setupValue2;
    uint16_t setupValue3;
  };
  // Type 13.
  struct Fdl {
    uint8_t fdlStatus;  // 0xFF until the station answered
  };

  // The variants, one per job type family.
  union Variant {
    Transfer transfer;
    File file;
    ReadVar readVar;
    WriteVar writeVar;
    Program program;
    Bytes bytes;
    Association association;
    Fdl fdl;
  } data;

  // A record for a job type (KivJobType) with every member unset.
  explicit JobData(unsigned int type);
  // A copy gets its own copies of the library-owned result buffers, so the two
  // records can be destroyed independently; host buffers are shared.
  JobData(const JobData& other);
  JobData& operator=(const JobData& other);  // as the copy: own copies of the result buffers
  ~JobData();

 private:
  void ReleaseResults();
  void CopyFrom(const JobData& other);
};

#pragma pack(pop)

// Byte helpers for 16-bit values; the first byte is the high byte, the one that
// comes first on the wire. The setters do nothing with a null target.
KIV_API uint8_t GetFirstByte(uint16_t value);
// The low byte of value.
KIV_API uint8_t GetSecondByte(uint16_t value);
// Puts value into the high byte of *target.
KIV_API void SetFirstByte(uint16_t* target, uint8_t value);
// Puts value into the low byte of *target.
KIV_API void SetSecondByte(uint16_t* target, uint8_t value);

// Releases a buffer that the library handed to the host (HMI_Buffer_Upload).
KIV_API void KivFreeBuffer(uint8_t* buffer);
