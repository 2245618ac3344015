/*
 * Writes the DE2 request's payload through the shared frame sender: the leading byte, then the
 * borrowed bytes.
 */
#include "DE2Req.h"

CDE2Req::CDE2Req(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "DE2Req_ReadEvent", "DE2Req_WriteEvent") {}

CDE2Req::~CDE2Req() = default;

int CDE2Req::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(leadingByte);
    out.Bytes(requestBytes, requestByteCount);
  });
}
