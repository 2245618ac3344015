#include "StopPrgService.h"

#include <new>

#include "KivErrors.h"
#include "StopPrgReq.h"
#include "StopPrgRes.h"

CStopPrgService::CStopPrgService(SerialPort* port, JobData* job) : CPrgService(port, job) {}

CStopPrgService::~CStopPrgService() = default;

int CStopPrgService::Execute() {
  try {
    auto* response = new (std::nothrow) CStopPrgRes(port_, config_);
    response_ = response;
    request_ = new (std::nothrow) CStopPrgReq(port_, config_);
    if (request_ == nullptr || response == nullptr) return Fail(kiv::kErrAllocation);
    return Run(kiv::program::kStopFunctionCode, CStopPrgReq::kParameterLength,
               &response->functionCode);
  } catch (const std::bad_alloc&) {
    return Fail(kiv::kErrAllocation);
  } catch (...) {
    return Fail(kiv::kErrException);
  }
}
