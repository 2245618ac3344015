/*
 * Picks the stop telegrams and function code 0x29; CPrgService does the exchange and evaluation.
 */
#include "StopPrgService.h"

#include "StopPrgReq.h"
#include "StopPrgRes.h"

CStopPrgService::CStopPrgService(SerialPort* port, JobData* job) : CPrgService(port, job) {}

CStopPrgService::~CStopPrgService() = default;

int CStopPrgService::Execute() {
  return ExecuteWith<CStopPrgReq, CStopPrgRes>(kiv::program::kStopFunctionCode);
}
