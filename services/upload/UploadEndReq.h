// CUploadEndReq: closes the upload (function code 0x1F, three reserved bytes,
// the upload identifier).
#pragma once

#include <cstdint>

#include "Telegram.h"

class CUploadEndReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x1F;

  CUploadEndReq(SerialPort* port, ConfigData* config);
  ~CUploadEndReq() override;

  int Send() override;

  uint8_t functionCode = kFunctionCode;
  uint8_t reserved[3] = {};
  uint8_t uploadId[4] = {};
};
