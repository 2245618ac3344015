// CUploadSegReq: asks for the next segment of the upload (function code 0x1E,
// three reserved bytes, the upload identifier).
#pragma once

#include <cstdint>

#include "Telegram.h"

class CUploadSegReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x1E;

  CUploadSegReq(SerialPort* port, ConfigData* config);
  ~CUploadSegReq() override;

  int Send() override;

  uint8_t functionCode = kFunctionCode;
  uint8_t reserved[3] = {};
  uint8_t uploadId[4] = {};
};
