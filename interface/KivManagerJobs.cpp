// CKivManager: job operations, the completion wait and PackErrors.
#include <mutex>

#include "Event.h"
#include "HostMessage.h"
#include "JobList.h"
#include "JobRunner.h"
#include "KivManager.h"
#include "KivManagerInternal.h"
#include "Mutex.h"
#include "Notice.h"
#include "Thread.h"

namespace {

// After a completion other than success the wait lets the worker finish that
// job's pass (filing, posting, clearing a terminate request) before it resets
// the line; the worker is given at most this long.
constexpr uint32_t kFailurePauseMs = 3000;
// Longest pause of one pass of the wait while no completion for its job came.
constexpr uint32_t kPassMs = 50;

using kiv::manager::kUnset8;

bool AddressesSet(const JobData* data) {
  return data->stationAddress != kUnset8 && data->masterAddress != kUnset8;
}

bool BytesRequestSet(const JobData* data) {
  const JobData::Bytes& bytes = data->data.bytes;
  return bytes.requestByteCount != kUnset8 && bytes.requestBytes != nullptr &&
         bytes.dataLength != 0x00FF && bytes.parameterLength != 0x00FF;
}

// Tests the handler-idle event and resets it in one step, so that of two
// threads of the process calling at once only one goes on to wait: two waits
// would take each other's completions from the shared job-done event.
bool ClaimHandler(kiv::platform::Event* handlerIdle) {
  static std::mutex guard;
  std::lock_guard<std::mutex> lock(guard);
  if (!kiv::platform::IsEventSet(handlerIdle)) return false;
  kiv::platform::ResetEvent(handlerIdle);
  return true;
}

// Sets the handler-idle event again on every way out of a wait.
struct HandlerClaim {
  kiv::platform::Event* event;
  ~HandlerClaim() { kiv::platform::SetEvent(event); }
};

// The completion codes the wait knows, with their result class.
bool ResultForCompletion(int code, int* result) {
  switch (code) {
    case kiv::kCompletionOk: *result = kiv::kResultOk; return true;
    case kiv::kCompletionFailed: *result = kiv::kResultFailed; return true;
    case kiv::kCompletionSystem: *result = kiv::kResultSystem; return true;
    case kiv::kCompletionTimeout: *result = kiv::kResultTimeout; return true;
    case kiv::kCompletionRefused: *result = kiv::kResultRefused; return true;
    case kiv::kCompletionBodyTimeout: *result = kiv::kResultBodyTimeout; return true;
    case kiv::kCompletionTerminated: *result = kiv::kResultTerminated; return true;
    default: return false;
  }
}

}  // namespace

int CKivManager::SubmitRecord(JobData* data, bool valid) {
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    if (data == nullptr || !valid || !AddressesSet(data)) {
      lastError_ = kiv::kErrInvalidArgument;
      return kiv::kResultFailed;
    }
    if (!connected_) {
      lastError_ = kiv::kErrNotConnected;
      return kiv::kResultFailed;
    }
    return SubmitAndWait(data);
  });
}

void CKivManager::ReleaseWaitingCalls() {
  // Set before the line is taken: a line reset's re-dial that holds it gives
  // up at its next read instead of dialling on for up to twice
  // modemConnectTimeout.
  destroying_ = true;
  {
    std::lock_guard<std::recursive_mutex> line(lineMutex_);
    destroying_ = true;
    std::lock_guard<std::mutex> calls(callsGuard_);
    if (callsInside_ == 0) return;
    // A call waits on another thread: its job ends terminated if it runs, and
    // goes back to the to-do list if it has not started, where the call drops
    // it once the worker has left.
    runner_->SetGiveBackOnExit(true);
    runner_->ExitRunner();
    TerminateJob();
  }
  std::unique_lock<std::mutex> calls(callsGuard_);
  callsLeft_.wait(calls, [this] { return callsInside_ == 0; });
}

int CKivManager::SubmitAndWait(JobData* data) {
  const CallScope call(*this);
  // On the worker thread the job could never run: the worker is busy with the
  // job from which this call came.
  if (runner_ != nullptr && runner_->OnWorkerThread()) {
    lastError_ = kiv::kErrWorkerThread;
    return kiv::kResultFailed;
  }
  if (destroying_) {
    lastError_ = kiv::kErrNotConnected;
    return kiv::kResultFailed;
  }
  // The re-entry guard is taken before anything is queued, so that a refused
  // call leaves no job behind that would write into its record later.
  if (!ClaimHandler(handlerIdleEvent_)) {
    ShowReentryNotice();
    return kiv::kResultFailed;
  }
  const HandlerClaim claim{handlerIdleEvent_};
  // CreateJob reports failure with 1, which is also a valid identifier. With
  // the list's mutex held here (it is re-entrant) the worker cannot take the
  // new job away, so the job count tells whether one was created.
  unsigned int id = 0;
  {
    CSingleLock lock(todoMutex_);
    const int32_t lockTimeout = config_->timing->lockTimeout;
    if (!lock.Lock(lockTimeout < 0 ? 0u : static_cast<uint32_t>(lockTimeout))) {
      lastError_ = kiv::kErrListLock;
      data->status = lastError_;
      return kiv::kResultFailed;
    }
    const int before = todoList_->CountJobs();
    id = todoList_->CreateJob(data);
    if (todoList_->CountJobs() != before + 1) {
      const uint32_t code = todoList_->GetLastKivError();
      lastError_ = code != 0 ? code : static_cast<uint32_t>(kiv::kErrException);
      data->status = lastError_;
      return kiv::kResultFailed;
    }
  }
  runner_->Notify();
  return WaitForJob(id, data);
}

void CKivManager::ShowReentryNotice() {
  lastError_ = kiv::kErrCallWaiting;
  kiv::platform::ShowNotice("kiv", "internal error: KivMessageHandler()2x called");
}

int CKivManager::KivMessageHandler(unsigned int jobId, JobData* data) {
  const CallScope call(*this);
  if (!ClaimHandler(handlerIdleEvent_)) {
    ShowReentryNotice();
    return kiv::kResultFailed;
  }
  // Released on every way out, so that no failure locks later calls out.
  const HandlerClaim claim{handlerIdleEvent_};
  return WaitForJob(jobId, data);
}

int CKivManager::WaitForJob(unsigned int jobId, JobData* data) {
  namespace platform = kiv::platform;
  for (;;) {
    // The job-done event is shared with every other manager, so the wait goes
    // by its own cells and its own event: a completion is this job's when the
    // identifier cell holds jobId (identifiers are never reused). Resetting
    // the own event before looking lets a completion posted after the look
    // end the pause of this pass.
    platform::ResetEvent(postedEvent_);
    const bool posted = static_cast<unsigned int>(jobIdCell_.load()) == jobId;
    int code = 0;
    if (posted) {
      code = completionCell_.load();
      if (code != kiv::kCompletionOk) runner_->WaitForIdle(kFailurePauseMs);
      platform::ResetEvent(jobDoneEvent_);
    }

    ForwardOneMessage();

    int result = kiv::kResultFailed;
    if (posted && ResultForCompletion(code, &result)) {
      FinishJob(jobId, data, result);
      return result;
    }
    if (!posted && DropJobOfClosedLine(jobId, data)) return kiv::kResultFailed;

    if (platform::WaitForEvent(postedEvent_, kPassMs) == platform::WaitResult::kFailed)
      platform::SleepMs(kPassMs);
  }
}

bool CKivManager::DropJobOfClosedLine(unsigned int jobId, JobData* data) {
  std::lock_guard<std::recursive_mutex> line(lineMutex_);
  if ((connected_ && !destroying_) || !runner_->WaitForExit(0)) return false;
  // Posted before the worker left: the next pass takes it.
  if (static_cast<unsigned int>(jobIdCell_.load()) == jobId) return false;
  todoList_->KillJob(jobId);
  data->status = kiv::kErrNotConnected;
  return true;
}

void CKivManager::ForwardOneMessage() {
  CKivMessageSink* sink = messageSink_;
  if (sink == nullptr) return;
  try {
    if (!sink->HasMessageHandler()) return;
    KivHostMessage message;
    if (kiv::platform::PeekHostMessage(&message)) sink->HandleMessage(message);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the host's failure must not end the wait
  }
}

void CKivManager::FinishJob(unsigned int jobId, JobData* data, int result) {
  if (result == kiv::kResultOk || result == kiv::kResultRefused) data->status = 0;
  // Every finished job leaves the done list, failed ones included, so that the
  // list does not grow for the life of the manager.
  if (doneList_->JobExists(jobId)) doneList_->KillJob(jobId);
  switch (result) {
    case kiv::kResultFailed:
    case kiv::kResultSystem:
    case kiv::kResultTimeout:
    case kiv::kResultBodyTimeout:
    case kiv::kResultTerminated: KivCancelIo(); break;
    default: break;
  }
}

uint32_t CKivManager::PackErrors(int result, JobData* data) {
  const uint32_t high = static_cast<uint32_t>(result) << 16;
  if (data == nullptr) return high;
  if (result == kiv::kResultRefused)
    return high | (static_cast<uint32_t>(data->errorClass) << 8) | data->errorCode;
  return high | data->status;
}

int CKivManager::Upload(JobData* data) {
  return SubmitRecord(data, data != nullptr && data->data.transfer.blockNameLength != kUnset8 &&
                                data->data.transfer.blockName != nullptr);
}

int CKivManager::MM_Download(JobData* data) {
  return CommonDownload(data);
}

int CKivManager::MS_Download(JobData* data) {
  return CommonDownload(data);
}

int CKivManager::CommonDownload(JobData* data) {
  if (data == nullptr) return SubmitRecord(data, false);
  const JobData::Transfer& transfer = data->data.transfer;
  return SubmitRecord(data,
                      transfer.blockDataLength != 0xFFFFFFFFu && transfer.blockData != nullptr &&
                          transfer.lengthTextLength != kUnset8 && transfer.lengthText != nullptr);
}

int CKivManager::ReadVar(JobData* data) {
  return SubmitRecord(data, data != nullptr && data->data.readVar.varCount != 0xFFFFu &&
                                data->data.readVar.varAddresses != nullptr);
}

int CKivManager::WriteVar(JobData* data) {
  return SubmitRecord(data, data != nullptr && data->data.writeVar.varCount != 0xFFFFu &&
                                data->data.writeVar.varAddresses != nullptr &&
                                data->data.writeVar.varValues != nullptr);
}

int CKivManager::PiStart(JobData* data) {
  return SubmitRecord(data, data != nullptr);
}

int CKivManager::PiStop(JobData* data) {
  return SubmitRecord(data, data != nullptr);
}

int CKivManager::DE2Function(JobData* data) {
  return SubmitRecord(data, data != nullptr && BytesRequestSet(data));
}

int CKivManager::EstablishAssociation(JobData* data) {
  return SubmitRecord(data, data != nullptr);
}

int CKivManager::UniversalService(JobData* data) {
  return SubmitRecord(data, data != nullptr && BytesRequestSet(data));
}

int CKivManager::FdlStatus(JobData* data) {
  return SubmitRecord(data, data != nullptr);
}
