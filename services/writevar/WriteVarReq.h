// CWriteVarReq: the request of the write-variables service: function code
// 0x05, the item count and the chunk's item addresses as parameters; as data
// the values back to back, each returnCode, transportSize, length (big-endian)
// and byteCount value bytes, without fill bytes.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "Telegram.h"

class CWriteVarReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x05;

  CWriteVarReq(SerialPort* port, ConfigData* config);
  ~CWriteVarReq() override;

  int Send() override;

  uint8_t functionCode = kFunctionCode;
  uint8_t itemCount = 0;      // 1 to 10
  uint8_t addressLength = 0;  // 8 or 10, common to every item
  const KivVarAdrBlock* addresses = nullptr;
  const KivVarValueBlock* values = nullptr;
};
