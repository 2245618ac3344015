// CUploadEndRes: the station's confirmation that the upload is closed.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CUploadEndRes : public CResTelegram {
 public:
  CUploadEndRes(SerialPort* port, ConfigData* config);
  ~CUploadEndRes() override;

  uint8_t functionCode = 0;  // from the answer
};
