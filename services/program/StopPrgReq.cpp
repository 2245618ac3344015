/*
 * Fills in the fixed service name on construction and writes the stop parameters in wire order.
 */
#include "StopPrgReq.h"

#include <cstring>

CStopPrgReq::CStopPrgReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "StopPrgReq_ReadEvent", "StopPrgReq_WriteEvent") {
  std::memcpy(name, kiv::program::kServiceName, sizeof name);
}

CStopPrgReq::~CStopPrgReq() = default;

// 1 + 5 + 1 + 9 bytes make the 16 of kParameterLength.
int CStopPrgReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Bytes(reserved, sizeof reserved);
    out.Byte(nameLength);
    out.Bytes(name, sizeof name);
  });
}
