/*
 * Fills in the fixed service name on construction and writes the start parameters in wire order.
 */
#include "StartPrgReq.h"

#include <cstring>

CStartPrgReq::CStartPrgReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "StartPrgReq_ReadEvent", "StartPrgReq_WriteEvent") {
  std::memcpy(name, kiv::program::kServiceName, sizeof name);
}

CStartPrgReq::~CStartPrgReq() = default;

// 1 + 5 + 2 + 2 + 1 + 9 bytes make the 20 of kParameterLength.
int CStartPrgReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Bytes(reserved, sizeof reserved);
    out.Word(field1);
    out.Word(field2);
    out.Byte(nameLength);
    out.Bytes(name, sizeof name);
  });
}
