// CUploadSegRes: one segment of the block: P[0] the function code echo, P[1]
// the more-data flag (0: last segment), then the data field D[0..1] segment
// length L, D[2..3] the data marker 00 FB, and the L block bytes.
#pragma once

#include <cstdint>

#include "ResTelegram.h"

class CUploadSegRes : public CResTelegram {
 public:
  static constexpr uint16_t kDataMarker = 0x00FB;

  CUploadSegRes(SerialPort* port, ConfigData* config);
  ~CUploadSegRes() override;

  uint8_t functionCode = 0;    // from the answer
  uint8_t moreData = 0;        // from the answer
  uint16_t segmentLength = 0;  // from the answer, host order
  uint16_t dataMarker = 0;     // from the answer, host order
};
