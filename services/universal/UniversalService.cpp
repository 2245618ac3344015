#include "UniversalService.h"

#include <new>

#include "BytesJob.h"
#include "KivErrors.h"

namespace frame = kiv::frame;

CUniversalService::CUniversalService(SerialPort* port, JobData* job, kiv::answer::Function layout)
    : CService(port, job), job_(job), layout_(kiv::answer::Of(layout)) {}

CUniversalService::~CUniversalService() {
  DeleteTelegrams();
}

int CUniversalService::Execute() {
  return Guarded([this] { return Run(); });
}

uint32_t CUniversalService::CheckInput() const {
  if (job_ == nullptr) return kiv::kErrInvalidArgument;
  // No leading bytes are added here: with parameterLength 4 and dataLength 6 the host must supply
  // exactly 10 request bytes.
  return kiv::bytesjob::CheckRequest(job_->data.bytes, 0);
}

int CUniversalService::Run() {
  if (const uint32_t code = CheckInput()) return Fail(code);

  if (!NewTelegrams(request_, response_)) return Fail(kiv::kErrAllocation);

  try {
    const JobData::Bytes& bytes = job_->data.bytes;
    if (!InitRequest(*request_, kiv::FcRule::kRequest, 1, bytes.parameterLength, bytes.dataLength))
      return Fail(kiv::kErrInvalidArgument);
    request_->requestBytes = bytes.requestBytes;
    request_->requestByteCount = bytes.requestByteCount;
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }

  const int result =
      RunRequestCycle(*request_, *response_, layout_, [this] { return TakeAnswer(); });
  DeleteTelegrams();
  return result;
}

int CUniversalService::TakeAnswer() {
  CUniversalRes& answer = *response_;
  // The cycle has found the error bytes and exactly the bytes the lengths
  // announce in the frame; the bounds are kept all the same.
  if (!answer.LengthsFit(frame::kOffsetResponseParameters)) return Fail(kiv::kErrDataLength);
  try {
    if (!answer.ReadErrorBytes()) return Fail(kiv::kErrParameterLength);
  } catch (...) {
    return Fail(kiv::kErrErrorBytesException);
  }
  JobData::Bytes& bytes = job_->data.bytes;
  job_->errorClass = answer.errorClass;
  job_->errorCode = answer.errorCode;

  const uint8_t count = static_cast<uint8_t>(GetSecondByte(answer.parameterLength) +
                                             GetSecondByte(answer.dataLength));
  const uint8_t* source = answer.PayloadAt(frame::kOffsetResponseParameters, count);
  if (source == nullptr) return Fail(kiv::kErrDataLength);
  // An answer without bytes still gets a buffer (of zero bytes).
  if (!kiv::bytesjob::StoreAnswer(bytes, source, count)) return Fail(kiv::kErrAllocation);
  bytes.parameterLength = answer.parameterLength;
  bytes.dataLength = answer.dataLength;

  if (answer.errorClass != 0 || answer.errorCode != 0) return kiv::kResultRefused;
  if (answer.fc != frame::kFcResponse) return Fail(kiv::kErrAnswerFc);
  return CheckSections(answer, layout_);
}

void CUniversalService::DeleteTelegrams() {
  DeleteAll(request_, response_);
}
