// CMSDownloadEndReq: closes a master-driven download: P[0] 0xFC, P[1] 0, P[2]
// and P[3] the abort class and code (80 03 when the job is being terminated,
// else 0 0), P[4..7] 0, P[8] the name's length and the name.
#pragma once

#include <cstdint>

#include "Telegram.h"

class CMSDownloadEndReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0xFC;

  CMSDownloadEndReq(SerialPort* port, ConfigData* config);
  ~CMSDownloadEndReq() override;

  int Send() override;

  uint8_t functionCode = kFunctionCode;
  uint8_t reserved1 = 0;
  uint8_t abortClass = 0;
  uint8_t abortCode = 0;
  uint8_t reserved4[4] = {};
  uint8_t nameLength = 0;
  const uint8_t* name = nullptr;  // the job's bytes, not owned
};
