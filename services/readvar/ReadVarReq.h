// CReadVarReq: the request of the read-variables service: function code 0x04,
// the item count and the chunk's item addresses (itemSpec, addressLength and
// addressLength address bytes each), no data.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "Telegram.h"

class CReadVarReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x04;

  CReadVarReq(SerialPort* port, ConfigData* config);
  ~CReadVarReq() override;

  // Writes function code, item count and itemCount items of addressLength + 2
  // bytes from addresses behind the PDU header.
  int Send() override;

  uint8_t functionCode = kFunctionCode;
  uint8_t itemCount = 0;      // 1 to 10
  uint8_t addressLength = 0;  // 8 or 10, common to every item
  const KivVarAdrBlock* addresses = nullptr;
};
