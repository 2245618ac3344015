// CDE2Req: the DE2 request, a PDU of type 7 whose parameters start with a
// fixed 0x00 followed by the host's request bytes.
#pragma once

#include <cstdint>

#include "Telegram.h"

class CDE2Req : public CTelegram {
 public:
  CDE2Req(SerialPort* port, ConfigData* config);
  ~CDE2Req() override;

  int Send() override;

  uint8_t leadingByte = 0x00;
  const uint8_t* requestBytes = nullptr;  // the host's
  uint8_t requestByteCount = 0;
};
