// CMSDownloadSegRes: the station's answer to the master-driven download's
// segment request; only the function code echo is looked at.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CMSDownloadSegRes : public CResTelegram {
 public:
  CMSDownloadSegRes(SerialPort* port, ConfigData* config);
  ~CMSDownloadSegRes() override;

  uint8_t functionCode = 0;  // from the answer
};
