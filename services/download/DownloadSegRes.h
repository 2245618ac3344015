// CDownloadSegRes: the master's answer to a segment request of the station
// (PDU type 3): error class and code (0 0, or 80 03 when the job is being
// terminated), P[0] 0x1B, P[1] the more-data flag, then the data field: the
// slice length, the data marker 00 FB and the slice of at most 212 bytes.
#pragma once

#include <cstdint>

#include "ResTelegram.h"
#include "TransferPhases.h"

class CDownloadSegRes : public CResTelegram {
 public:
  static constexpr uint16_t kDataMarker = 0x00FB;

  CDownloadSegRes(SerialPort* port, ConfigData* config);
  ~CDownloadSegRes() override;

  int Send() override;

  // Copies the slice into the object; count is cut to the room of 212 bytes.
  void SetSlice(const uint8_t* bytes, uint32_t count);

  uint8_t functionCode = 0x1B;
  uint8_t moreData = 0;
  uint16_t sliceLength = 0;
  uint16_t dataMarker = kDataMarker;
  uint8_t slice[kiv::transfer::kMaxSlice] = {};
};
