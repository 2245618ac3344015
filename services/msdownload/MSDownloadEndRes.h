// CMSDownloadEndRes: the station's answer to the master-driven download's
// end request; only the function code echo is looked at.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CMSDownloadEndRes : public CResTelegram {
 public:
  CMSDownloadEndRes(SerialPort* port, ConfigData* config);
  ~CMSDownloadEndRes() override;

  uint8_t functionCode = 0;  // from the answer
};
