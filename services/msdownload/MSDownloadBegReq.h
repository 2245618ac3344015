// CMSDownloadBegReq: announces a master-driven download; the layout of the
// target-driven download's begin request with function code 0xFA.
#pragma once

#include <cstdint>

#include "DownloadBegReq.h"

class CMSDownloadBegReq : public CDownloadBegReq {
 public:
  static constexpr uint8_t kFunctionCode = 0xFA;

  CMSDownloadBegReq(SerialPort* port, ConfigData* config);
  ~CMSDownloadBegReq() override;
};
