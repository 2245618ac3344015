// CStartPrgRes: the station's answer to a program-start request: error class
// and error code, then the echoed function code and the station's reason byte.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CStartPrgRes : public CResTelegram {
 public:
  CStartPrgRes(SerialPort* port, ConfigData* config);
  ~CStartPrgRes() override;

  uint8_t functionCode = 0;  // the answer's first parameter byte
};
