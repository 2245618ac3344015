// CStartPrgReq: the program-start request: function code 0x28, five zero
// bytes, the two 16-bit fields 0x00FD and 0x0000, the name length and the
// name "P_PROGRAM" (20 parameter bytes, no data).
#pragma once

#include <cstdint>

#include "PrgService.h"
#include "Telegram.h"

class CStartPrgReq : public CTelegram {
 public:
  static constexpr uint16_t kParameterLength = 20;

  CStartPrgReq(SerialPort* port, ConfigData* config);
  ~CStartPrgReq() override;

  int Send() override;

  uint8_t functionCode = kiv::program::kStartFunctionCode;
  uint8_t reserved[kiv::program::kReservedBytes] = {};
  uint16_t field1 = 0x00FD;
  uint16_t field2 = 0x0000;
  uint8_t nameLength = kiv::program::kServiceNameLength;
  uint8_t name[kiv::program::kServiceNameLength] = {};  // "P_PROGRAM"
};
