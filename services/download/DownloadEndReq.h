// CDownloadEndReq: the station's end request of a target-driven download
// (PDU type 1, function code 0x1C at frame byte 17), with the station's two
// completion status bytes at frame bytes 19 and 20. It is only read.
#pragma once

#include <cstdint>

#include "Telegram.h"

class CDownloadEndReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x1C;

  CDownloadEndReq(SerialPort* port, ConfigData* config);
  ~CDownloadEndReq() override;

  uint8_t functionCode = 0;  // from the station's request
  uint8_t status1 = 0;       // P[2]
  uint8_t status2 = 0;       // P[3]
};
