/*
 * Sends the host's bytes unchanged as the whole payload of the frame; the second argument of
 * SendFrame makes a refused write return kResultFailed.
 */
#include "UniversalReq.h"

#include "KivErrors.h"

CUniversalReq::CUniversalReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "UniversalReq_ReadEvent", "UniversalReq_WriteEvent") {}

CUniversalReq::~CUniversalReq() = default;

int CUniversalReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) { out.Bytes(requestBytes, requestByteCount); },
                   kiv::kResultFailed);
}
