#include "DE2Service.h"

#include <new>

#include "BytesJob.h"
#include "KivErrors.h"

namespace frame = kiv::frame;

CDE2Service::CDE2Service(SerialPort* port, JobData* job) : CService(port, job), job_(job) {}

CDE2Service::~CDE2Service() {
  DeleteTelegrams();
}

int CDE2Service::Execute() {
  return Guarded([this] { return Run(); });
}

uint32_t CDE2Service::CheckInput() const {
  if (job_ == nullptr) return kiv::kErrInvalidArgument;
  // The leading 0x00 is one of the parameter bytes.
  return kiv::bytesjob::CheckRequest(job_->data.bytes, 1);
}

int CDE2Service::Run() {
  if (const uint32_t code = CheckInput()) return Fail(code);

  if (!NewTelegrams(request_, response_)) return Fail(kiv::kErrAllocation);

  try {
    const JobData::Bytes& bytes = job_->data.bytes;
    if (!InitRequest(*request_, kiv::FcRule::kRequest, kPduType, bytes.parameterLength,
                     bytes.dataLength))
      return Fail(kiv::kErrInvalidArgument);
    request_->requestBytes = bytes.requestBytes;
    request_->requestByteCount = bytes.requestByteCount;
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }

  const int result =
      RunRequestCycle(*request_, *response_, kiv::answer::Of(kiv::answer::Function::kDe2), [this] {
        try {
          return TakeAnswer();
        } catch (...) {
          return Fail(kiv::kErrAllocation);  // taking the answer over failed
        }
      });
  DeleteTelegrams();
  return result;
}

int CDE2Service::TakeAnswer() {
  CDE2Res& answer = *response_;
  if (answer.fc != frame::kFcResponse) return Fail(kiv::kErrAnswerFc);
  if (!answer.LengthsFit(frame::kOffsetPayload)) return Fail(kiv::kErrDataLength);
  const uint8_t count = static_cast<uint8_t>(GetSecondByte(answer.parameterLength) +
                                             GetSecondByte(answer.dataLength));
  const uint8_t* source = answer.PayloadAt(frame::kOffsetPayload, count);
  if (source == nullptr) return Fail(kiv::kErrDataLength);
  // Frame byte 17 decides; a frame that ends before it carries no leading
  // 0x00. The cycle has made sure the lengths count every byte of the frame,
  // so the 0x00 is the first parameter byte.
  const uint8_t* first = answer.PayloadAt(frame::kOffsetPayload, 1);
  if (first == nullptr) return Fail(kiv::kErrFunctionCode);
  answer.firstParameter = *first;
  if (answer.firstParameter != 0x00) return Fail(kiv::kErrFunctionCode);
  if (const int wrong = CheckSections(answer, kiv::answer::Of(kiv::answer::Function::kDe2)))
    return wrong;

  if (!kiv::bytesjob::StoreAnswer(job_->data.bytes, source, count))
    return Fail(kiv::kErrAllocation);
  return kiv::kAnswerAccepted;
}

// Called after the cycle and again by the destructor, so the pointers must be null once the
// telegrams are gone.
void CDE2Service::DeleteTelegrams() {
  DeleteAll(request_, response_);
}
