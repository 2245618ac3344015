// CStopPrgReq: the program-stop request: function code 0x29, five zero bytes,
// the name length and the name "P_PROGRAM" (16 parameter bytes, no data).
#pragma once

#include <cstdint>

#include "PrgService.h"
#include "Telegram.h"

class CStopPrgReq : public CTelegram {
 public:
  static constexpr uint16_t kParameterLength = 16;

  CStopPrgReq(SerialPort* port, ConfigData* config);
  ~CStopPrgReq() override;

  int Send() override;

  uint8_t functionCode = kiv::program::kStopFunctionCode;
  uint8_t reserved[kiv::program::kReservedBytes] = {};
  uint8_t nameLength = kiv::program::kServiceNameLength;
  uint8_t name[kiv::program::kServiceNameLength] = {};  // "P_PROGRAM"
};
