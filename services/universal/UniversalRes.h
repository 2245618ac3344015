// CUniversalRes: the station's answer to a universal request: error class and
// error code, then the answer's parameter and data bytes from frame offset 19.
#pragma once

#include "ResTelegram.h"

class CUniversalRes : public CResTelegram {
 public:
  CUniversalRes(SerialPort* port, ConfigData* config);
  ~CUniversalRes() override;
};
