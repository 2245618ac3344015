// CResTelegram: a telegram whose PDU is a response: error class and error
// code at frame bytes 17 and 18, parameters from byte 19. The station's
// answers derive from it, and so do the answers the master itself sends in the
// target-driven download (they write the two bytes into their payload).
#pragma once

#include <cstdint>

#include "Telegram.h"

class CResTelegram : public CTelegram {
 public:
  using CTelegram::CTelegram;

  // Error class = received byte 17, error code = byte 18. False (both left
  // as they were) when the received frame's payload does not hold them.
  bool ReadErrorBytes();

  // The answer's parameter byte i (frame byte 19 + i), when it lies inside the
  // payload; false otherwise.
  bool Parameter(uint32_t i, uint8_t* value) const;

  uint8_t errorClass = 0;
  uint8_t errorCode = 0;
};
