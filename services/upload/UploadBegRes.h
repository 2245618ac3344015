// CUploadBegRes: the station's answer to the upload begin request: the
// function code echo, the length-text flag (P[2]), the upload identifier
// (P[4..7]) and, when the flag is set, the block length as decimal text
// (count in P[8], the characters behind it).
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CUploadBegRes : public CResTelegram {
 public:
  CUploadBegRes(SerialPort* port, ConfigData* config);
  ~CUploadBegRes() override;

  uint8_t functionCode = 0;    // from the answer
  uint8_t lengthTextFlag = 0;  // from the answer
  uint8_t uploadId[4] = {};    // wire order
};
