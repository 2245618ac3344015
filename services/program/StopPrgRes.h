// CStopPrgRes: the station's answer to a program-stop request: error class
// and error code, then the echoed function code and the station's reason byte.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CStopPrgRes : public CResTelegram {
 public:
  CStopPrgRes(SerialPort* port, ConfigData* config);
  ~CStopPrgRes() override;

  uint8_t functionCode = 0;  // the answer's first parameter byte
};
