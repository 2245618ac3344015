// CFdlStatusReq: the link-status request, the fixed-length frame
// 10 DA SA 49 FCS 16 (Request FDL Status), and the exchange of it.
//
// QueryStatus writes the request (nothing in CRC mode; never a CRC trailer),
// hunts for the reply's start byte 0x10, reads the five bytes behind it and
// takes the reply's function code (byte 3) when its last byte is 0x16 and its
// frame check is right; its addresses are not examined. Every read and the write wait
// up to statusTimeout (modemStatusTimeout on a modem line). The last-FC byte
// is neither read nor changed. Send is the base's and is not used.
#pragma once

#include <cstdint>

#include "Telegram.h"

class CFdlStatusReq : public CTelegram {
 public:
  CFdlStatusReq(SerialPort* port, ConfigData* config);
  ~CFdlStatusReq() override;

  // One exchange; status is 0xFF unless a reply was accepted. Results: 0
  // reply accepted; 1 (513 write wait, 514 write timeout, 515 read wait);
  // 2 (system code); 3 (516 the five bytes behind 0x10 missing, 515 the
  // reply's last byte is not 0x16 or the line keeps sending bytes that start
  // no reply, 258 its frame check is wrong); 7 no byte at all in time (the
  // last error is left alone).
  int QueryStatus(uint8_t& status);

 private:
  uint8_t request_[kiv::frame::kPollFrameLength] = {};
  uint8_t reply_[kiv::frame::kPollFrameLength] = {};
};
