/*
 * Writes one write-variables request into a frame, all addresses first and then all values, read
 * from arrays that the caller still owns and must keep alive until Send returns.
 */
#include "WriteVarReq.h"

#include <algorithm>

CWriteVarReq::CWriteVarReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "WriteVarReq_ReadEvent", "WriteVarReq_WriteEvent") {}

CWriteVarReq::~CWriteVarReq() = default;

int CWriteVarReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Byte(itemCount);
    // Missing blocks, or an address length the blocks cannot hold, leave the
    // payload short and the send fails.
    if (addresses == nullptr || values == nullptr) return;
    for (uint32_t i = 0; i < itemCount; ++i) {
      const KivVarAdrBlock& item = addresses[i];
      out.Byte(item.itemSpec);
      out.Byte(item.addressLength);
      out.Bytes(item.address, std::min<uint32_t>(addressLength, sizeof item.address));
    }
    for (uint32_t i = 0; i < itemCount; ++i) {
      const KivVarValueBlock& value = values[i];
      out.Byte(value.returnCode);
      out.Byte(value.transportSize);
      // The length goes out as the host set it, while byteCount alone decides how many value bytes
      // follow.
      out.Word(value.length);
      out.Bytes(value.data, value.byteCount);
    }
  });
}
