// CPrgService: what program start and program stop share. Both invoke the
// station's program-invocation service "P_PROGRAM" with a fixed parameter
// block (no data) through the request cycle and judge the answer the usual
// way: the error bytes go into the job (result 4, piResult = the answer's
// second parameter byte), FC 0x08 (276), the function code echoed (266);
// success leaves 0xFF in piResult.
#pragma once

#include <cstdint>
#include <new>

#include "JobData.h"
#include "KivErrors.h"
#include "ResTelegram.h"
#include "Service.h"
#include "Telegram.h"

namespace kiv::program {

constexpr uint8_t kStartFunctionCode = 0x28;
constexpr uint8_t kStopFunctionCode = 0x29;
constexpr uint8_t kConfirmed = 0xFF;  // piResult after a confirmed start or stop
// The name of the station's program-invocation service, without terminator.
constexpr uint8_t kServiceName[] = {'P', '_', 'P', 'R', 'O', 'G', 'R', 'A', 'M'};
constexpr uint8_t kServiceNameLength = sizeof kServiceName;
constexpr uint32_t kReservedBytes = 5;

}  // namespace kiv::program

class CPrgService : public CService {
 public:
  ~CPrgService() override;

 protected:
  CPrgService(SerialPort* port, JobData* job);

  // The Execute of both services: creates a TReq and a TRes (both owned here)
  // and runs the request; functionCode is sent and expected back, and the
  // answer's first parameter byte is kept in the response's functionCode.
  template <typename TReq, typename TRes>
  int ExecuteWith(uint8_t functionCode) {
    return Guarded([&] {
      auto* response = new (std::nothrow) TRes(port_, config_);
      response_ = response;
      request_ = new (std::nothrow) TReq(port_, config_);
      if (request_ == nullptr || response == nullptr) return Fail(kiv::kErrAllocation);
      return Run(functionCode, TReq::kParameterLength, &response->functionCode);
    });
  }

  // Runs the request with the telegrams in request_ and response_;
  // functionCode is sent and expected back, and the answer's first parameter
  // byte is kept in *echo.
  int Run(uint8_t functionCode, uint16_t parameterLength, uint8_t* echo);

  CTelegram* request_ = nullptr;
  CResTelegram* response_ = nullptr;

 private:
  int Evaluate(const kiv::answer::Layout& layout, uint8_t* echo);
  void DeleteTelegrams();

  uint8_t* piResultOut_ = nullptr;
};
