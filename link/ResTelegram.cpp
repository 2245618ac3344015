/*
 * Reads the error bytes and parameters of a received response through PayloadAt, whose null result
 * makes both readers return false and leave their outputs unchanged.
 */
#include "ResTelegram.h"

bool CResTelegram::ReadErrorBytes() {
  const uint8_t* bytes = PayloadAt(kiv::frame::kOffsetErrorClass, 2);
  if (bytes == nullptr) return false;
  errorClass = bytes[0];
  errorCode = bytes[1];
  return true;
}

bool CResTelegram::Parameter(uint32_t i, uint8_t* value) const {
  if (value == nullptr || i > kiv::frame::kMaxFrameLength) return false;
  const uint8_t* at = PayloadAt(kiv::frame::kOffsetResponseParameters + i, 1);
  if (at == nullptr) return false;
  *value = *at;
  return true;
}
