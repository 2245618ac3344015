// CUniversalReq: a request PDU of type 1 around bytes the host composed: the
// request bytes (parameters, then data) go out unchanged from frame offset 17.
#pragma once

#include <cstdint>

#include "Telegram.h"

class CUniversalReq : public CTelegram {
 public:
  CUniversalReq(SerialPort* port, ConfigData* config);
  ~CUniversalReq() override;

  // The Send of every request, except that a write the system refuses returns
  // 1 (with the system code) instead of 2.
  int Send() override;

  const uint8_t* requestBytes = nullptr;  // the host's
  uint8_t requestByteCount = 0;
};
