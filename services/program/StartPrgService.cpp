#include "StartPrgService.h"

#include <new>

#include "KivErrors.h"
#include "StartPrgReq.h"
#include "StartPrgRes.h"

CStartPrgService::CStartPrgService(SerialPort* port, JobData* job) : CPrgService(port, job) {}

CStartPrgService::~CStartPrgService() = default;

int CStartPrgService::Execute() {
  try {
    auto* response = new (std::nothrow) CStartPrgRes(port_, config_);
    response_ = response;
    request_ = new (std::nothrow) CStartPrgReq(port_, config_);
    if (request_ == nullptr || response == nullptr) return Fail(kiv::kErrAllocation);
    return Run(kiv::program::kStartFunctionCode, CStartPrgReq::kParameterLength,
               &response->functionCode);
  } catch (const std::bad_alloc&) {
    return Fail(kiv::kErrAllocation);
  } catch (...) {
    return Fail(kiv::kErrException);
  }
}
