// CMSDownloadSegReq: one slice of a master-driven download: P[0] 0xFB, P[1]
// the more-data flag, P[2..7] 0, P[8] the name's length and the name; as data
// the slice length, the data marker 00 FB and the slice (212 - n bytes at
// most, held in the object).
#pragma once

#include <cstdint>

#include "Telegram.h"
#include "TransferPhases.h"

class CMSDownloadSegReq : public CTelegram {
 public:
  static constexpr uint8_t kFunctionCode = 0xFB;
  static constexpr uint16_t kDataMarker = 0x00FB;

  CMSDownloadSegReq(SerialPort* port, ConfigData* config);
  ~CMSDownloadSegReq() override;

  int Send() override;

  // Copies the slice into the object; count is cut to the room of 212 bytes.
  void SetSlice(const uint8_t* bytes, uint32_t count);

  uint8_t functionCode = kFunctionCode;
  uint8_t moreData = 0;
  uint8_t reserved[6] = {};
  uint8_t nameLength = 0;
  const uint8_t* name = nullptr;  // the job's bytes, not owned
  uint16_t sliceLength = 0;
  uint16_t dataMarker = kDataMarker;
  uint8_t slice[kiv::transfer::kMaxSlice] = {};
};
