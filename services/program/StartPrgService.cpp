/*
 * Picks the start telegrams and function code 0x28; CPrgService does the exchange and evaluation.
 */
#include "StartPrgService.h"

#include "StartPrgReq.h"
#include "StartPrgRes.h"

CStartPrgService::CStartPrgService(SerialPort* port, JobData* job) : CPrgService(port, job) {}

CStartPrgService::~CStartPrgService() = default;

int CStartPrgService::Execute() {
  return ExecuteWith<CStartPrgReq, CStartPrgRes>(kiv::program::kStartFunctionCode);
}
