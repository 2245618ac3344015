#include "EstablishAssociationService.h"

#include <memory>
#include <new>

#include "KivErrors.h"
#include "UniversalService.h"

namespace {

// Joins two bytes with the high byte first: 0x01, 0xF4 gives 500.
uint16_t Word(const uint8_t* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

}  // namespace

CEstablishAssociationService::CEstablishAssociationService(SerialPort* port, JobData* job)
    : CService(port, job), job_(job) {}

CEstablishAssociationService::~CEstablishAssociationService() = default;

int CEstablishAssociationService::Execute() {
  // Whatever the exception, the setup reports 769.
  return Guarded([this] { return Run(); }, kiv::kErrAllocation);
}

int CEstablishAssociationService::Run() {
  if (job_ == nullptr) return Fail(kiv::kErrInvalidArgument);
  const JobData::Association& setup = job_->data.association;

  uint8_t block[kSetupBlockLength] = {kSetupFunctionCode,
                                      setup.setupByte,
                                      GetFirstByte(setup.setupValue1),
                                      GetSecondByte(setup.setupValue1),
                                      GetFirstByte(setup.setupValue2),
                                      GetSecondByte(setup.setupValue2),
                                      GetFirstByte(setup.setupValue3),
                                      GetSecondByte(setup.setupValue3)};
  auto exchange = std::make_unique<JobData>(kJobUniversal);
  exchange->masterAddress = job_->masterAddress;
  exchange->stationAddress = job_->stationAddress;
  exchange->data.bytes.parameterLength = kSetupBlockLength;
  exchange->data.bytes.dataLength = 0;
  exchange->data.bytes.requestBytes = block;
  exchange->data.bytes.requestByteCount = kSetupBlockLength;

  int result = 0;
  {
    CUniversalService universal(port_, exchange.get(), kiv::answer::Function::kAssociation);
    universal.SetConfigData(config_);
    result = universal.Execute();
    if (result != 0) lastError_ = universal.GetLastKivError();
  }
  exchange->data.bytes.requestBytes = nullptr;
  exchange->data.bytes.requestByteCount = 0;
  if (result != 0) return result;

  const JobData::Bytes& answer = exchange->data.bytes;
  if (answer.answerBytes == nullptr || answer.answerByteCount < kSetupBlockLength)
    return Fail(kiv::kErrParameterLength);
  // Byte 0, the echoed function code, is not examined.
  const uint8_t* a = answer.answerBytes;
  JobData::Association& out = job_->data.association;
  out.setupByte = a[1];
  out.setupValue1 = Word(a + 2);
  out.setupValue2 = Word(a + 4);
  out.setupValue3 = Word(a + 6);
  lastError_ = kiv::kErrNone;
  return 0;
}
