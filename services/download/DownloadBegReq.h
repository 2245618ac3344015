// CDownloadBegReq: announces a download of the named block (function code
// 0x1A for the target-driven download): P[0] code, P[1] 0, P[2] length-text
// flag, P[3..7] 0, P[8] the name's length, the name, and, with the flag set,
// the length text's count and the text.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "Telegram.h"

class CDownloadBegReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x1A;

  CDownloadBegReq(SerialPort* port, ConfigData* config);
  ~CDownloadBegReq() override;

  int Send() override;

  // Parameter bytes for a name of n bytes and a length text of m bytes.
  static uint32_t ParameterLength(uint32_t n, uint32_t m) { return 9 + n + (m > 0 ? 1 + m : 0); }
  // Takes the job's block name and length text (the flag set when the text
  // has bytes); the bytes stay the job's.
  void SetBlock(const JobData::Transfer& t);

  uint8_t functionCode = kFunctionCode;
  uint8_t reserved1 = 0;
  uint8_t reserved4[4] = {};
  uint8_t lengthTextFlag = 0;  // 1 when lengthTextLength > 0
  uint8_t reserved3 = 0;
  uint8_t nameLength = 0;
  uint8_t lengthTextLength = 0;
  const uint8_t* lengthText = nullptr;  // the job's bytes, not owned
  const uint8_t* name = nullptr;        // the job's bytes, not owned

 protected:
  // For the master-driven download's begin request, which differs only in its
  // function code and event names.
  CDownloadBegReq(SerialPort* port, ConfigData* config, const char* readEventName,
                  const char* writeEventName, uint8_t code);
};
