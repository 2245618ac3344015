// CDownloadBegRes: the station's answer to the target-driven download's begin
// request; only the function code echo is looked at.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CDownloadBegRes : public CResTelegram {
 public:
  CDownloadBegRes(SerialPort* port, ConfigData* config);
  ~CDownloadBegRes() override;

  uint8_t functionCode = 0;  // from the answer
};
