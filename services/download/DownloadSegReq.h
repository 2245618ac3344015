// CDownloadSegReq: the station's request for the next slice, sent as its reply
// to a poll (PDU type 1, function code 0x1B at frame byte 17). It is only
// read; its PDU reference is echoed in the master's answer.
#pragma once

#include <cstdint>

#include "Telegram.h"

class CDownloadSegReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0x1B;

  CDownloadSegReq(SerialPort* port, ConfigData* config);
  ~CDownloadSegReq() override;

  uint8_t functionCode = 0;  // from the station's request
};
