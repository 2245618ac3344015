/*
 * Writes the begin request's parameters in wire order: nine fixed bytes, then the job's name,
 * which must stay alive while sending.
 */
#include "UploadBegReq.h"

CUploadBegReq::CUploadBegReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "UploadBegReq_ReadEvent", "UploadBegReq_WriteEvent") {}

CUploadBegReq::~CUploadBegReq() = default;

int CUploadBegReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Bytes(reserved, sizeof reserved);
    out.Byte(nameLength);
    out.Bytes(name, nameLength);
  });
}
