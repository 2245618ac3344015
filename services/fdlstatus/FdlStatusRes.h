// CFdlStatusRes: the response telegram of the link-status service. The
// service creates one beside the request; the exchange itself is the
// request's (QueryStatus), so this takes no part in it.
#pragma once

#include "ResTelegram.h"

class CFdlStatusRes : public CResTelegram {
 public:
  CFdlStatusRes(SerialPort* port, ConfigData* config);
  ~CFdlStatusRes() override;
};
