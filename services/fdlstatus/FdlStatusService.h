// CFdlStatusService: asks a station for its link status (job type 13) with
// the fixed-length request of CFdlStatusReq, and hands back the function-code
// byte of the reply in fdlStatus. It runs a loop of its own, not the request
// cycle: before every attempt the terminate check (result 8, code 1); every
// attempt counts against maxPolls, tested before its outcome (262); silent
// attempts count against maxStatusTimeouts (263); any other failed exchange
// ends the job with 257. fdlStatus changes only on success.
#pragma once

#include <cstdint>

#include "FdlStatusReq.h"
#include "FdlStatusRes.h"
#include "JobData.h"
#include "Service.h"

class CFdlStatusService : public CService {
 public:
  CFdlStatusService(SerialPort* port, JobData* job);
  ~CFdlStatusService() override;

  // 0; 1 (257, 262, 263, 769; 61186 without a job or configuration); 8.
  int Execute() override;

 private:
  int Run();
  void DeleteTelegrams();

  uint8_t* fdlStatusOut_ = nullptr;
  CFdlStatusReq* request_ = nullptr;
  CFdlStatusRes* response_ = nullptr;
};
