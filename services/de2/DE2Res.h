// CDE2Res: the station's answer to a DE2 request. Its PDU carries no error
// bytes: the parameter and data bytes follow the header from frame offset 17,
// and the first of them must be 0x00.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CDE2Res : public CResTelegram {
 public:
  CDE2Res(SerialPort* port, ConfigData* config);
  ~CDE2Res() override;

  uint8_t firstParameter = 0;  // the answer's byte at frame offset 17
};
