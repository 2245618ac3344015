// CReadVarRes: the station's answer to a read-variables request. Behind the
// error bytes it carries the function code and the item count as parameters;
// its data section holds the items back to back, each return code, transport
// size, length (big-endian) and value bytes.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CReadVarRes : public CResTelegram {
 public:
  CReadVarRes(SerialPort* port, ConfigData* config);
  ~CReadVarRes() override;

  uint8_t functionCode = 0;  // from the answer
  uint8_t itemCount = 0;     // from the answer
};
