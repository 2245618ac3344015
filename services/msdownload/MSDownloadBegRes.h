// CMSDownloadBegRes: the station's answer to the master-driven download's
// begin request; only the function code echo is looked at.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CMSDownloadBegRes : public CResTelegram {
 public:
  CMSDownloadBegRes(SerialPort* port, ConfigData* config);
  ~CMSDownloadBegRes() override;

  uint8_t functionCode = 0;  // from the answer
};
