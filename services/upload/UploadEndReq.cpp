/*
 * Writes the eight parameter bytes that close an upload; uploadId goes out in the order it is
 * held, without byte swapping.
 */
#include "UploadEndReq.h"

CUploadEndReq::CUploadEndReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "UploadEndReq_ReadEvent", "UploadEndReq_WriteEvent") {}

CUploadEndReq::~CUploadEndReq() = default;

int CUploadEndReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Bytes(reserved, sizeof reserved);
    out.Bytes(uploadId, sizeof uploadId);
  });
}
