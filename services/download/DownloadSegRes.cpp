/*
 * Holds a private copy of one slice and sends it behind the error bytes, function code, more-data
 * flag, length and marker.
 */
#include "DownloadSegRes.h"

#include <algorithm>
#include <cstring>

CDownloadSegRes::CDownloadSegRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "DownloadSegRes_ReadEvent", "DownloadSegRes_WriteEvent") {}

CDownloadSegRes::~CDownloadSegRes() = default;

void CDownloadSegRes::SetSlice(const uint8_t* bytes, uint32_t count) {
  // A count of 300 is cut to 212 and a null source counts as empty, so sliceLength matches what
  // was copied.
  count = std::min<uint32_t>(count, sizeof slice);
  if (bytes == nullptr) count = 0;
  if (count > 0) std::memcpy(slice, bytes, count);
  sliceLength = static_cast<uint16_t>(count);
}

int CDownloadSegRes::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(errorClass);
    out.Byte(errorCode);
    out.Byte(functionCode);
    out.Byte(moreData);
    out.Word(sliceLength);
    out.Word(dataMarker);
    // A length beyond the slice's room leaves the payload short: the send fails.
    out.Bytes(slice, std::min<uint32_t>(sliceLength, sizeof slice));
  });
}
