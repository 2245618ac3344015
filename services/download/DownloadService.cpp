#include "DownloadService.h"

#include <algorithm>
#include <new>

#include "ConfigData.h"
#include "KivErrors.h"
#include "TransferPhases.h"

namespace frame = kiv::frame;
namespace transfer = kiv::transfer;

namespace {

// The station's requests carry no error bytes: P[0] is frame byte 17, and the
// end request's status bytes P[2], P[3] are frame bytes 19 and 20.
constexpr uint32_t kOffsetStatus = frame::kOffsetPayload + 2;

}  // namespace

CDownloadService::CDownloadService(SerialPort* port, JobData* job)
    : CService(port, job), job_(job) {
  if (job != nullptr) {
    // The host's buffer is borrowed, not copied, and must stay valid until Execute returns.
    block_ = job->data.transfer.blockData;
    blockLength_ = job->data.transfer.blockDataLength;
  }
}

CDownloadService::~CDownloadService() {
  DeleteTelegrams();
}

int CDownloadService::Execute() {
  const int result = Guarded([this] { return Run(); });
  // Run still reads endReq_ in its final checks, so the telegrams are released only after it has
  // returned. This also covers its early returns.
  DeleteTelegrams();
  return result;
}

int CDownloadService::Run() {
  if (job_ == nullptr || config_ == nullptr) return Fail(kiv::kErrInvalidArgument);
  config_->fileProgress.store(0);

  if (!NewTelegrams(begReq_, begRes_, endReq_, endRes_)) return Fail(kiv::kErrAllocation);

  const JobData::Transfer& t = job_->data.transfer;
  if (const uint32_t code = transfer::CheckDownloadJob(t)) return Fail(code);

  try {
    const uint32_t parameters =
        CDownloadBegReq::ParameterLength(t.blockNameLength, t.lengthTextLength);
    if (!InitRequest(*begReq_, kiv::FcRule::kRequest, 1, static_cast<uint16_t>(parameters), 0))
      return Fail(kiv::kErrInvalidArgument);
    begReq_->SetBlock(t);
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }

  const auto& begin = kiv::answer::Of(kiv::answer::Function::kDownloadBegin);
  int result =
      Exchange(*begReq_, *begRes_, transfer::BeginPhase(kiv::kErrAckException), begin, [&] {
        const int verdict = UsualEvaluation(*begRes_, begin);
        if (verdict == 0) begRes_->functionCode = CDownloadBegReq::kFunctionCode;
        return verdict;
      });
  if (result != 0) return result;

  handedOut_ = 0;
  lastSlice_ = false;
  if ((result = RunSegments()) != 0) return result;
  if ((result = RunEnd()) != 0) return result;

  if (ConsumeTerminate()) {
    lastError_ = kiv::kErrTerminated;
    return kiv::kResultTerminated;
  }
  if (endReq_->status1 != 0 || endReq_->status2 != 0) return kiv::kResultRefused;
  return 0;
}

int CDownloadService::RunSegments() {
  kiv::AwaitOptions await;
  await.passPollResult = true;
  await.readExceptionCode = kiv::kErrException;
  await.otherExceptionCode = kiv::kErrException;
  kiv::AnswerOptions answer;
  answer.sendExceptionCode = kiv::kErrAckException;
  answer.ackExceptionCode = kiv::kErrAckException;

  while (!lastSlice_) {
    if (!NewTelegrams(segReq_, segRes_)) return Fail(kiv::kErrAllocation);

    int result = AwaitStationTelegram(
        *segReq_, await, kiv::answer::Of(kiv::answer::Function::kDownloadSegmentRequest),
        [this] { return JudgeSegmentRequest(); });
    if (result != 0) return result;
    if ((result = AnswerSegment()) != 0) return result;
    result = SendAnswer(*segRes_, answer);
    DeleteSegmentTelegrams();
    if (result != 0) return result;  // 273 when no transmission was acknowledged
  }
  return 0;
}

int CDownloadService::JudgeSegmentRequest() {
  CDownloadSegReq& request = *segReq_;
  // Its PDU type (0x119) and lengths were checked against its layout.
  if (request.fc != frame::kFcResponse) return Fail(kiv::kErrAnswerFc);
  const uint8_t* code = request.PayloadAt(frame::kOffsetPayload, 1);
  if (code == nullptr) return Fail(kiv::kErrParameterLength);
  request.functionCode = *code;
  if (request.functionCode != CDownloadSegReq::kFunctionCode) return Fail(kiv::kErrFunctionCode);
  return CheckSections(request, kiv::answer::Of(kiv::answer::Function::kDownloadSegmentRequest));
}

int CDownloadService::AnswerSegment() {
  CDownloadSegRes& answer = *segRes_;
  try {
    // handedOut_ never passes blockLength_, so the subtraction cannot wrap. A block of 500 bytes
    // goes out as slices of 212, 212 and 76.
    const uint32_t slice = std::min(transfer::kMaxSlice, blockLength_ - handedOut_);
    // Two parameter bytes are the function code and the more-data flag. The data field adds a
    // length word and a marker word to the slice, so 76 bytes give a data length of 80.
    if (!InitRequest(answer, kiv::FcRule::kSegment, 3, 2, static_cast<uint16_t>(4 + slice), 2))
      return Fail(kiv::kErrException);
    // The station's own reference is echoed so that the answer belongs to its request.
    answer.pduReference = segReq_->pduReference;
    answer.SetSlice(block_ + handedOut_, slice);
    // Advanced before the answer is sent: a repeat sends the same telegram again, and a final
    // failure ends the download, so no slice is skipped.
    handedOut_ += slice;
    answer.moreData = handedOut_ < blockLength_ ? 1 : 0;
    // The request is only looked at here, because Run must find it again after the end phase to
    // return 8. The slice and its more-data flag stay as computed; lastSlice_ alone ends the loop.
    if (TerminateRequested()) {
      answer.errorClass = transfer::kAbortClass;
      answer.errorCode = transfer::kAbortCode;
      lastSlice_ = true;
    } else {
      answer.errorClass = 0;
      answer.errorCode = 0;
      lastSlice_ = answer.moreData == 0;
    }
    answer.dataMarker = CDownloadSegRes::kDataMarker;
    config_->fileProgress.store(transfer::Percent(handedOut_, blockLength_));
  } catch (...) {
    return Fail(kiv::kErrAckException);
  }
  return 0;
}

int CDownloadService::RunEnd() {
  kiv::AwaitOptions await;
  await.passPollResult = false;
  await.readExceptionCode = kiv::kErrReadException;
  await.otherExceptionCode = kiv::kErrException;
  int result = AwaitStationTelegram(*endReq_, await,
                                    kiv::answer::Of(kiv::answer::Function::kDownloadEndRequest),
                                    [this] { return JudgeEndRequest(); });
  if (result != 0) return result;

  try {
    if (!InitRequest(*endRes_, kiv::FcRule::kSegment, 3, 1, 0, 2)) return Fail(kiv::kErrException);
    endRes_->pduReference = endReq_->pduReference;
    endRes_->errorClass = 0;
    endRes_->errorCode = 0;
  } catch (...) {
    return Fail(kiv::kErrException);
  }
  kiv::AnswerOptions answer;
  answer.sendExceptionCode = kiv::kErrAckException;
  answer.ackExceptionCode = kiv::kErrException;
  return SendAnswer(*endRes_, answer);
}

int CDownloadService::JudgeEndRequest() {
  CDownloadEndReq& request = *endReq_;
  const uint8_t* status = request.PayloadAt(kOffsetStatus, 2);
  const uint8_t* code = request.PayloadAt(frame::kOffsetPayload, 1);
  if (status == nullptr || code == nullptr) return Fail(kiv::kErrParameterLength);
  request.status1 = status[0];
  request.status2 = status[1];
  if (errorClassOut_ != nullptr) *errorClassOut_ = request.status1;
  if (errorCodeOut_ != nullptr) *errorCodeOut_ = request.status2;
  if (request.pduType != 1 || request.fc != frame::kFcResponse) return Fail(kiv::kErrAnswerFc);
  request.functionCode = *code;
  if (request.functionCode != CDownloadEndReq::kFunctionCode) return Fail(kiv::kErrFunctionCode);
  return CheckSections(request, kiv::answer::Of(kiv::answer::Function::kDownloadEndRequest));
}

void CDownloadService::DeleteSegmentTelegrams() {
  DeleteAll(segReq_, segRes_);
}

void CDownloadService::DeleteTelegrams() {
  // Includes the segment pair, which is still present when RunSegments returned early.
  DeleteAll(segReq_, segRes_, begReq_, begRes_, endReq_, endRes_);
}
