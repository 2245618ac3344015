// CUploadBegReq: asks the station to upload the named block (function code
// 0x1D, seven reserved bytes, the name's length and the name).
#pragma once

#include <cstdint>

#include "Telegram.h"

class CUploadBegReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x1D;

  CUploadBegReq(SerialPort* port, ConfigData* config);
  ~CUploadBegReq() override;

  int Send() override;

  uint8_t functionCode = kFunctionCode;
  uint8_t reserved[7] = {};
  uint8_t nameLength = 0;
  const uint8_t* name = nullptr;  // the job's bytes, not owned
};
