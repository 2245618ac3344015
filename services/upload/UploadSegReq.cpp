/*
 * Writes eight parameter bytes that name the upload but carry no segment number or offset, so
 * consecutive requests have the same parameters.
 */
#include "UploadSegReq.h"

CUploadSegReq::CUploadSegReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "UploadSegReq_ReadEvent", "UploadSegReq_WriteEvent") {}

CUploadSegReq::~CUploadSegReq() = default;

int CUploadSegReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Bytes(reserved, sizeof reserved);
    out.Bytes(uploadId, sizeof uploadId);
  });
}
