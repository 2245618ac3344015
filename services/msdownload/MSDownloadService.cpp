#include "MSDownloadService.h"

#include <algorithm>
#include <new>

#include "ConfigData.h"
#include "KivErrors.h"
#include "TransferPhases.h"

namespace transfer = kiv::transfer;

CMSDownloadService::CMSDownloadService(SerialPort* port, JobData* job)
    : CService(port, job), job_(job) {
  if (job != nullptr) {
    name_ = job->data.transfer.blockName;
    nameLength_ = job->data.transfer.blockNameLength;
    block_ = job->data.transfer.blockData;
    blockLength_ = job->data.transfer.blockDataLength;
  }
}

CMSDownloadService::~CMSDownloadService() {
  DeleteTelegrams();
}

// The name shares the frame with the slice: 12 name bytes leave 200 for data. From 212 on the
// result is 0 instead of a wrapped unsigned value.
uint32_t CMSDownloadService::SliceSize(uint32_t n) {
  return n < transfer::kMaxSlice ? transfer::kMaxSlice - n : 0;
}

int CMSDownloadService::Execute() {
  const int result = Guarded([this] { return Run(); });
  DeleteTelegrams();
  return result;
}

int CMSDownloadService::Run() {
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
    pduReference_ = begReq_->pduReference;
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }

  const auto& begin = kiv::answer::Of(kiv::answer::Function::kMsDownloadBegin);
  int result =
      Exchange(*begReq_, *begRes_, transfer::BeginPhase(kiv::kErrAckException), begin, [&] {
        const int verdict = UsualEvaluation(*begRes_, begin);
        if (verdict == 0) begRes_->functionCode = CMSDownloadBegReq::kFunctionCode;
        return verdict;
      });
  if (result != 0) return result;

  sent_ = 0;
  lastSlice_ = false;
  if ((result = RunSegments()) != 0) return result;
  if ((result = RunEnd()) != 0) return result;

  if (ConsumeTerminate()) {
    lastError_ = kiv::kErrTerminated;
    return kiv::kResultTerminated;
  }
  return 0;
}

int CMSDownloadService::RunSegments() {
  const uint32_t sliceSize = SliceSize(nameLength_);
  while (!lastSlice_) {
    if (TerminateRequested()) return 0;  // the end request tells the station

    if (!NewTelegrams(segReq_, segRes_)) return Fail(kiv::kErrAllocation);
    const uint32_t slice = std::min(sliceSize, blockLength_ - sent_);
    if (!InitRequest(*segReq_, kiv::FcRule::kSegment, 1, static_cast<uint16_t>(9 + nameLength_),
                     static_cast<uint16_t>(4 + slice)))
      return Fail(kiv::kErrException);
    segReq_->pduReference = pduReference_;
    segReq_->nameLength = nameLength_;
    segReq_->name = name_;
    segReq_->SetSlice(block_ + sent_, slice);
    sent_ += slice;
    segReq_->moreData = sent_ < blockLength_ ? 1 : 0;
    lastSlice_ = segReq_->moreData == 0;
    config_->fileProgress.store(transfer::Percent(sent_, blockLength_));

    const auto& layout = kiv::answer::Of(kiv::answer::Function::kMsDownloadSegment);
    const int result = Exchange(*segReq_, *segRes_, transfer::SegmentPhase(), layout, [&] {
      const int verdict = UsualEvaluation(*segRes_, layout);
      if (verdict == 0) segRes_->functionCode = CMSDownloadSegReq::kFunctionCode;
      return verdict;
    });
    DeleteSegmentTelegrams();
    if (result == kiv::kExchangeTerminate) return 0;
    if (result == kiv::kExchangeRepeatsUsedUp)
      return TerminateRequested() ? 0 : Fail(kiv::kErrRequestRepeats);
    if (result != 0) return result;
  }
  return 0;
}

int CMSDownloadService::RunEnd() {
  try {
    if (!InitRequest(*endReq_, kiv::FcRule::kSegment, 1, static_cast<uint16_t>(9 + nameLength_), 0))
      return Fail(kiv::kErrBuildException);
    endReq_->pduReference = pduReference_;
    endReq_->nameLength = nameLength_;
    endReq_->name = name_;
    const bool terminating = TerminateRequested();
    endReq_->abortClass = terminating ? transfer::kAbortClass : 0;
    endReq_->abortCode = terminating ? transfer::kAbortCode : 0;
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }
  const auto& layout = kiv::answer::Of(kiv::answer::Function::kMsDownloadEnd);
  return Exchange(*endReq_, *endRes_, transfer::EndPhase(), layout, [&] {
    const int verdict = UsualEvaluation(*endRes_, layout);
    if (verdict == 0) endRes_->functionCode = CMSDownloadEndReq::kFunctionCode;
    return verdict;
  });
}

void CMSDownloadService::DeleteSegmentTelegrams() {
  DeleteAll(segReq_, segRes_);
}

void CMSDownloadService::DeleteTelegrams() {
  DeleteAll(segReq_, segRes_, begReq_, begRes_, endReq_, endRes_);
}
