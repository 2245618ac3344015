/*
 * Writes the end request's parameters in wire order from fields the service fills beforehand.
 */
#include "MSDownloadEndReq.h"

CMSDownloadEndReq::CMSDownloadEndReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "MSDownloadEndReq_ReadEvent", "MSDownloadEndReq_WriteEvent") {}

CMSDownloadEndReq::~CMSDownloadEndReq() = default;

// Writes 9 + nameLength bytes, the parameter length RunEnd announces: 14 for a five-byte name.
int CMSDownloadEndReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Byte(reserved1);
    out.Byte(abortClass);
    out.Byte(abortCode);
    out.Bytes(reserved4, sizeof reserved4);
    out.Byte(nameLength);
    out.Bytes(name, nameLength);
  });
}
