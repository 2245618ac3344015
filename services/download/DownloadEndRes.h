// CDownloadEndRes: the master's answer to the station's end request (PDU type
// 3, error bytes 0 0, P[0] 0x1C).
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CDownloadEndRes : public CResTelegram {
 public:
  CDownloadEndRes(SerialPort* port, ConfigData* config);
  ~CDownloadEndRes() override;

  int Send() override;

  uint8_t functionCode = 0x1C;
};
