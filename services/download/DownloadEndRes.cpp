/*
 * Answers the station's end request with a payload of two error bytes followed by the function
 * code.
 */
#include "DownloadEndRes.h"

CDownloadEndRes::CDownloadEndRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "DownloadEndRes_ReadEvent", "DownloadEndRes_WriteEvent") {}

CDownloadEndRes::~CDownloadEndRes() = default;

int CDownloadEndRes::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(errorClass);
    out.Byte(errorCode);
    out.Byte(functionCode);
  });
}
