// CWriteVarRes: the station's answer to a write-variables request: function
// code and item count as parameters, the station's answer for every item
// (one byte each as a rule) as data.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CWriteVarRes : public CResTelegram {
 public:
  CWriteVarRes(SerialPort* port, ConfigData* config);
  ~CWriteVarRes() override;

  uint8_t functionCode = 0;  // from the answer
  uint8_t itemCount = 0;     // from the answer
};
