// CStartPrgService: program start (job type 8): the station's program goes into run.
// In: the addresses. Out: errorClass, errorCode and piResult (0xFF when
// confirmed, the station's reason byte on a refusal).
#pragma once

#include "JobData.h"
#include "PrgService.h"

class CStartPrgService : public CPrgService {
 public:
  CStartPrgService(SerialPort* port, JobData* job);
  ~CStartPrgService() override;

  // 0; 1 (code in the last error: 276, 266 or a code of the cycle); 2 (system
  // error of Send); 4 (refused: error bytes and piResult in the job); 8.
  int Execute() override;
};
