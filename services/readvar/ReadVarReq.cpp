#include "ReadVarReq.h"

#include <algorithm>

CReadVarReq::CReadVarReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "ReadVarReq_ReadEvent", "ReadVarReq_WriteEvent") {}

CReadVarReq::~CReadVarReq() = default;

int CReadVarReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Byte(itemCount);
    // Without addresses, or with an address length the blocks cannot hold, the
    // payload comes out short and the send fails.
    if (addresses == nullptr) return;
    for (uint32_t i = 0; i < itemCount; ++i) {
      const KivVarAdrBlock& item = addresses[i];
      out.Byte(item.itemSpec);
      out.Byte(item.addressLength);
      out.Bytes(item.address, std::min<uint32_t>(addressLength, sizeof item.address));
    }
  });
}
