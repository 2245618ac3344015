/*
 * Keeps a copy of one slice and sends it behind the block name. SetSlice must run before Send,
 * which writes sliceLength both as a field and as the byte count.
 */
#include "MSDownloadSegReq.h"

#include <algorithm>
#include <cstring>

CMSDownloadSegReq::CMSDownloadSegReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "MSDownloadSegReq_ReadEvent", "MSDownloadSegReq_WriteEvent") {}

CMSDownloadSegReq::~CMSDownloadSegReq() = default;

void CMSDownloadSegReq::SetSlice(const uint8_t* bytes, uint32_t count) {
  count = std::min<uint32_t>(count, sizeof slice);
  if (bytes == nullptr) count = 0;
  if (count > 0) std::memcpy(slice, bytes, count);
  sliceLength = static_cast<uint16_t>(count);
}

// Writes 9 + nameLength parameter bytes, then 4 + sliceLength data bytes, matching the lengths
// RunSegments gives InitRequest.
int CMSDownloadSegReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Byte(moreData);
    out.Bytes(reserved, sizeof reserved);
    out.Byte(nameLength);
    out.Bytes(name, nameLength);
    out.Word(sliceLength);
    out.Word(dataMarker);
    // A length beyond the slice's room leaves the payload short: the send fails.
    out.Bytes(slice, std::min<uint32_t>(sliceLength, sizeof slice));
  });
}
