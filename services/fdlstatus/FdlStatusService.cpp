/*
 * Repeats the link-status query until a reply is accepted, a limit is passed or the job is
 * terminated. Run keeps both telegrams in members, so after an early return or an exception the
 * destructor still releases them. The job's status byte is written only after success.
 */
#include "FdlStatusService.h"

#include <new>

#include "ConfigData.h"
#include "KivErrors.h"

CFdlStatusService::CFdlStatusService(SerialPort* port, JobData* job) : CService(port, job) {
  if (job != nullptr) fdlStatusOut_ = &job->data.fdl.fdlStatus;
}

CFdlStatusService::~CFdlStatusService() {
  DeleteTelegrams();
}

int CFdlStatusService::Execute() {
  // Whatever the exception, the link-status query reports 769.
  return Guarded([this] { return Run(); }, kiv::kErrAllocation);
}

int CFdlStatusService::Run() {
  if (fdlStatusOut_ == nullptr || config_ == nullptr || config_->timing == nullptr ||
      config_->comConfig == nullptr)
    return Fail(kiv::kErrInvalidArgument);

  request_ = new CFdlStatusReq(port_, config_);
  response_ = new CFdlStatusRes(port_, config_);
  request_->destinationAddress = stationAddress_;
  request_->sourceAddress = masterAddress_;

  // Both limits are exceeded, not reached: with maxPolls 3 the fourth query is still sent, then
  // fails the job even if it was answered.
  int attempts = 0;
  int silent = 0;
  for (;;) {
    if (TerminateRequested()) return Terminated();
    uint8_t status = 0xFF;
    const int result = request_->QueryStatus(status);
    ++attempts;
    if (attempts > config_->timing->maxPolls) return Fail(kiv::kErrMaxPolls);
    if (result == kiv::kResultNoAnswer) {
      if (++silent > config_->timing->maxStatusTimeouts) return Fail(kiv::kErrMaxPollTimeouts);
      continue;
    }
    if (result != kiv::kResultOk) return Fail(kiv::kErrLinkStatusFailed);
    *fdlStatusOut_ = status;
    DeleteTelegrams();
    return 0;
  }
}

void CFdlStatusService::DeleteTelegrams() {
  DeleteAll(request_, response_);
}
