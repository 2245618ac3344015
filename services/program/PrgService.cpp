#include "PrgService.h"

#include <new>

#include "KivErrors.h"

CPrgService::CPrgService(SerialPort* port, JobData* job) : CService(port, job) {
  if (job != nullptr) piResultOut_ = &job->data.program.piResult;
}

CPrgService::~CPrgService() {
  DeleteTelegrams();
}

int CPrgService::Run(uint8_t functionCode, uint16_t parameterLength, uint8_t* echo) {
  if (piResultOut_ == nullptr) return Fail(kiv::kErrInvalidArgument);
  if (request_ == nullptr || response_ == nullptr) return Fail(kiv::kErrAllocation);
  try {
    if (!InitRequest(*request_, kiv::FcRule::kRequest, 1, parameterLength, 0))
      return Fail(kiv::kErrBuildException);
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }
  const auto& layout = kiv::answer::Of(functionCode == kiv::program::kStartFunctionCode
                                           ? kiv::answer::Function::kProgramStart
                                           : kiv::answer::Function::kProgramStop);
  const int result =
      RunRequestCycle(*request_, *response_, layout, [&] { return Evaluate(layout, echo); });
  DeleteTelegrams();
  return result;
}

int CPrgService::Evaluate(const kiv::answer::Layout& layout, uint8_t* echo) {
  if (echo != nullptr) response_->Parameter(0, echo);
  const int verdict = UsualEvaluation(*response_, layout);
  if (verdict == kiv::kResultRefused) {
    // The second parameter byte tells why; an answer without one leaves
    // piResult as it was.
    uint8_t reason = 0;
    if (response_->Parameter(1, &reason)) *piResultOut_ = reason;
    return verdict;
  }
  if (verdict != kiv::kResultOk) return verdict;
  *piResultOut_ = kiv::program::kConfirmed;
  return kiv::kAnswerAccepted;
}

void CPrgService::DeleteTelegrams() {
  DeleteAll(request_, response_);
}
