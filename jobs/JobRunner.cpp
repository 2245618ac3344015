#include "JobRunner.h"

#include <new>
#include <utility>

#include "ConfigData.h"
#include "DE2Service.h"
#include "DownloadService.h"
#include "EstablishAssociationService.h"
#include "Event.h"
#include "FdlStatusService.h"
#include "Job.h"
#include "JobData.h"
#include "JobList.h"
#include "KivErrors.h"
#include "MSDownloadService.h"
#include "Mutex.h"
#include "ReadVarService.h"
#include "StartPrgService.h"
#include "StopPrgService.h"
#include "Thread.h"
#include "UniversalService.h"
#include "UploadService.h"
#include "WriteVarService.h"

namespace {

constexpr uint32_t kDefaultIdleSleepMs = 100;
constexpr uint32_t kDefaultLockTimeoutMs = 1000;

uint32_t NonNegative(int32_t value) {
  return value < 0 ? 0u : static_cast<uint32_t>(value);
}

// Takes mutex through lock; a runner without that mutex cannot lock it.
bool Acquire(CSingleLock& lock, CMutex* mutex, uint32_t timeoutMs) {
  return mutex != nullptr && lock.Lock(timeoutMs);
}

}  // namespace

CJobRunner::CJobRunner() {
  // Without the wake event the idle pause is a plain sleep.
  wake_ = kiv::platform::CreateNamedEvent("", false);
  idle_ = kiv::platform::CreateNamedEvent("", true);
}

CJobRunner::~CJobRunner() {
  try {
    exitRequest_ = true;
    // Only a worker that still runs needs waking; the lists may be gone once
    // it has left.
    if (thread_ != nullptr && !thread_->Join(0)) Notify();
    delete thread_;  // waits for a started thread to end
    thread_ = nullptr;
    // A job neither filed nor handed back still belongs to the runner.
    delete activeJob_;
    activeJob_ = nullptr;
    if (wake_ != nullptr) kiv::platform::CloseEvent(wake_);
    wake_ = nullptr;
    if (idle_ != nullptr) kiv::platform::CloseEvent(idle_);
    idle_ = nullptr;
  } catch (...) {
  }
}

void CJobRunner::SetJobLists(CJobList* todo, CJobList* done) {
  todo_ = todo;
  done_ = done;
}

void CJobRunner::SetMutex(CMutex* todoMutex, CMutex* doneMutex) {
  todoMutex_ = todoMutex;
  doneMutex_ = doneMutex;
}

void CJobRunner::SetComPort(kiv::platform::SerialPort* port) {
  comPort_ = port;
}

void CJobRunner::SetConfigData(ConfigData* config) {
  config_ = config;
}

void CJobRunner::SetModemState(bool modem) {
  modem_ = modem;
}

void CJobRunner::SetTimeout(int modemResponseTimeout, int responseTimeout, int maxPollTimeouts) {
  ConfigData* config = config_;
  if (config == nullptr || config->timing == nullptr) return;
  config->timing->modemResponseTimeout = modemResponseTimeout;
  config->timing->responseTimeout = responseTimeout;
  config->timing->maxPollTimeouts = maxPollTimeouts;
}

void CJobRunner::SetMailbox(kiv::platform::Event* jobDone, std::atomic<int32_t>* jobIdCell,
                            std::atomic<int32_t>* completionCell, kiv::platform::Event* posted) {
  jobDone_ = jobDone;
  jobIdCell_ = jobIdCell;
  completionCell_ = completionCell;
  posted_ = posted;
}

void CJobRunner::SetGiveBackOnExit(bool giveBack) {
  giveBackOnExit_ = giveBack;
}

void CJobRunner::SetExecutor(Executor executor) {
  executor_ = std::move(executor);
}

void CJobRunner::Notify() {
  kiv::platform::Event* added = todo_ != nullptr ? todo_->JobAddedEvent() : nullptr;
  if (added != nullptr) kiv::platform::SetEvent(added);
  if (wake_ != nullptr) kiv::platform::SetEvent(wake_);
}

kiv::platform::Event* CJobRunner::WakeEvent() const {
  kiv::platform::Event* added = todo_ != nullptr ? todo_->JobAddedEvent() : nullptr;
  return added != nullptr ? added : wake_;
}

int CJobRunner::StartRunner() {
  try {
    if (thread_ != nullptr) {
      // One worker at a time: the previous one ends its pass first.
      exitRequest_ = true;
      Notify();
      thread_->Join(kiv::platform::kInfinite);
      delete thread_;
      thread_ = nullptr;
    }
    exitRequest_ = false;
    const bool privateEvents = privateEvents_;
    thread_ = new kiv::platform::Thread([this, privateEvents] {
      kiv::platform::SetPrivateEventNames(privateEvents);
      try {
        JobExecution();
      } catch (...) {
      }
    });
    return 0;
  } catch (const std::bad_alloc&) {
    lastError_ = kiv::kErrAllocation;
    return 1;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 1;
  }
}

int CJobRunner::ResumeRunner() {
  return ResumeOrSuspend(true);
}

int CJobRunner::SuspendRunner() {
  return ResumeOrSuspend(false);
}

int CJobRunner::ResumeOrSuspend(bool resume) {
  if (thread_ == nullptr) {
    lastError_ = kiv::kErrException;
    return 1;
  }
  const kiv::platform::SystemError error = resume ? thread_->Resume() : thread_->Suspend();
  if (error != 0) {
    threadError_ = error;
    return 2;
  }
  return 0;
}

int CJobRunner::ExitRunner() {
  if (giveBackOnExit_.exchange(false)) GiveBackActiveJob();
  exitRequest_ = true;
  Notify();
  return 0;
}

void CJobRunner::GiveBackActiveJob() {
  CSingleLock lock(todoMutex_);
  if (todo_ == nullptr || !Acquire(lock, todoMutex_, kiv::platform::kInfinite)) return;
  if (activeJob_ == nullptr) return;
  if (inLoop_) {
    // The worker owns the job while it is in its loop: it hands the job back
    // itself if it has not started it yet, and files it otherwise.
    giveBackRequested_ = true;
    return;
  }
  if (jobState_ == JobState::kTaken) ReturnActiveJob();
}

void CJobRunner::ReturnActiveJob() {
  todo_->InsertJob(activeJob_, 0);
  ClearActiveJob();
}

void CJobRunner::ClearActiveJob() {
  activeJob_ = nullptr;
  jobState_ = JobState::kIdle;
  giveBackRequested_ = false;  // nothing is left to hand back
}

void CJobRunner::TerminateActiveJob() {
  ConfigData* config = config_;
  if (config == nullptr) return;
  CSingleLock lock(todoMutex_);
  if (!Acquire(lock, todoMutex_, LockTimeoutMs())) {
    // Without the lock the request cannot be tied to a job: it reaches the
    // running one, and the next job that is taken drops it.
    config->terminateFlag = 1;
    return;
  }
  terminateFor_ = activeJob_ != nullptr ? activeJob_->GetJobID() : 0;
  config->terminateFlag = 1;
}

bool CJobRunner::WaitForExit(uint32_t timeoutMs) {
  return thread_ == nullptr || thread_->Join(timeoutMs);
}

bool CJobRunner::WaitForIdle(uint32_t timeoutMs) {
  return idle_ == nullptr ||
         kiv::platform::WaitForEvent(idle_, timeoutMs) == kiv::platform::WaitResult::kSignaled;
}

bool CJobRunner::OnWorkerThread() const {
  const uint32_t worker = workerThreadId_;
  return worker != 0 && worker == kiv::platform::CurrentThreadId();
}

uint32_t CJobRunner::IdleSleepMs() const {
  ConfigData* config = config_;
  if (config == nullptr || config->timing == nullptr) return kDefaultIdleSleepMs;
  return NonNegative(config->timing->idleSleep);
}

uint32_t CJobRunner::LockTimeoutMs() const {
  ConfigData* config = config_;
  if (config == nullptr || config->timing == nullptr) return kDefaultLockTimeoutMs;
  return NonNegative(config->timing->lockTimeout);
}

void CJobRunner::JobExecution() {
  if (exitRequest_) return;
  EnterLoop();
  for (;;) {
    // While inLoop_ is set only this thread changes the active job, so it
    // reads it without the lock.
    if (activeJob_ == nullptr) TakeJob();
    if (activeJob_ != nullptr) RunActiveJob();
    // A terminate request never outlives the pass in which it was seen.
    ConfigData* config = config_;
    if (config != nullptr) {
      uint8_t expected = 1;
      config->terminateFlag.compare_exchange_strong(expected, 0);
    }
    if (activeJob_ == nullptr) MarkIdle();
    // A job that ran and could not be filed yet keeps the worker here until it
    // is: it is never handed back.
    if (exitRequest_ && activeJob_ == nullptr) break;
  }
  LeaveLoop();
}

void CJobRunner::EnterLoop() {
  CSingleLock lock(todoMutex_);
  Acquire(lock, todoMutex_, kiv::platform::kInfinite);
  inLoop_ = true;
  workerThreadId_ = kiv::platform::CurrentThreadId();
}

void CJobRunner::LeaveLoop() {
  CSingleLock lock(todoMutex_);
  Acquire(lock, todoMutex_, kiv::platform::kInfinite);
  // The loop ends with no job active: a give back asked for now finds none.
  giveBackRequested_ = false;
  inLoop_ = false;
  workerThreadId_ = 0;
  MarkIdle();
}

void CJobRunner::MarkIdle() {
  if (idle_ != nullptr) kiv::platform::SetEvent(idle_);
}

void CJobRunner::IdleWait(bool untilWork) {
  if (exitRequest_) return;
  const uint32_t ms = IdleSleepMs();
  kiv::platform::Event* wake = WakeEvent();
  // The to-do list signals every job that enters it, and ExitRunner signals
  // the same event: an idle worker sleeps until one of them comes. Without
  // the list's event it looks again every idleSleep.
  const bool listSignals = wake != nullptr && wake != wake_;
  const uint32_t timeout = untilWork && listSignals ? kiv::platform::kInfinite : ms;
  if (wake != nullptr &&
      kiv::platform::WaitForEvent(wake, timeout) != kiv::platform::WaitResult::kFailed) {
    return;
  }
  kiv::platform::SleepMs(ms);
}

void CJobRunner::TakeJob() {
  // A worker asked to exit takes no further job.
  if (exitRequest_) return;
  // Reset before looking, so that a job created after the look ends the wait.
  kiv::platform::Event* wake = WakeEvent();
  if (wake != nullptr) kiv::platform::ResetEvent(wake);
  CSingleLock lock(todoMutex_);
  if (todo_ == nullptr || !Acquire(lock, todoMutex_, LockTimeoutMs())) {
    IdleWait(false);
    return;
  }
  CJob* first = todo_->CountJobs() > 0 ? todo_->FirstJob() : nullptr;
  if (first == nullptr) {
    lock.Unlock();
    IdleWait(true);
    return;
  }
  const unsigned int id = first->GetJobID();
  if (todo_->ReleaseJob(id) != id || todo_->FirstJob() == first) {
    lastError_ = todo_->GetLastKivError();
    lock.Unlock();
    IdleWait(false);
    return;
  }
  if (idle_ != nullptr) kiv::platform::ResetEvent(idle_);
  activeJob_ = first;
  jobState_ = JobState::kTaken;
  giveBackRequested_ = false;
  // A terminate request made for no job, or for an earlier one, never reaches
  // this job.
  ConfigData* config = config_;
  if (config != nullptr && terminateFor_ != id) {
    uint8_t expected = 1;
    config->terminateFlag.compare_exchange_strong(expected, 0);
  }
}

void CJobRunner::RunActiveJob() {
  if (jobState_ == JobState::kTaken) {
    // Only a job that has not started yet can be handed back.
    if (HandBackIfRequested()) return;
    activeResult_ = Dispatch(activeJob_->GetJobTask());
    activeError_ = lastError_;
    jobState_ = JobState::kRan;
  }
  // A job that ran is filed and posted exactly once, whatever was asked while
  // it ran: running it again would repeat its effect at the station. One that
  // could not be filed is filed in a later pass, never run again.
  if (!FileActiveJob()) IdleWait(false);
}

bool CJobRunner::HandBackIfRequested() {
  if (!giveBackRequested_) return false;
  CSingleLock lock(todoMutex_);
  if (todo_ == nullptr || !Acquire(lock, todoMutex_, kiv::platform::kInfinite)) return false;
  if (!giveBackRequested_ || activeJob_ == nullptr) return false;
  ReturnActiveJob();
  return true;
}

bool CJobRunner::FileActiveJob() {
  CJob* job = activeJob_;
  JobData* data = job->GetJobTask();
  const unsigned int id = job->GetJobID();
  {
    CSingleLock lock(doneMutex_);
    if (done_ == nullptr || !Acquire(lock, doneMutex_, LockTimeoutMs())) {
      lastError_ = kiv::kErrDoneListLock;
      return false;
    }
    if (data != nullptr) data->status = activeError_;
    done_->AppendJob(job);
    kiv::platform::PauseMs(IdleSleepMs());
  }
  {
    CSingleLock lock(todoMutex_);
    Acquire(lock, todoMutex_, kiv::platform::kInfinite);
    ClearActiveJob();
  }
  PostCompletion(id, activeResult_);
  return true;
}

void CJobRunner::PostCompletion(unsigned int jobId, int result) {
  // The code goes first: a reader that finds its identifier finds its code.
  if (completionCell_ != nullptr) *completionCell_ = kiv::KivCompletionForResult(result);
  if (jobIdCell_ != nullptr) *jobIdCell_ = static_cast<int32_t>(jobId);
  if (jobDone_ != nullptr) kiv::platform::SetEvent(jobDone_);
  if (posted_ != nullptr) kiv::platform::SetEvent(posted_);
}

int CJobRunner::Dispatch(JobData* data) {
  try {
    if (data == nullptr) {
      lastError_ = kiv::kErrInvalidArgument;
      return 1;
    }
    if (executor_) {
      uint32_t error = 0;
      const int result = executor_(data, &error);
      lastResult_ = result;
      if (result != 0) lastError_ = error;
      return result;
    }
    switch (data->jobType) {
      case kJobUpload: return ExecuteUpload(data);
      case kJobMMDownload: return ExecuteMMDownload(data);
      case kJobMSDownload: return ExecuteMSDownload(data);
      case kJobReadVar: return ExecuteReadVar(data);
      case kJobWriteVar: return ExecuteWriteVar(data);
      case kJobPiStart: return ExecutePiStart(data);
      case kJobPiStop: return ExecutePiStop(data);
      case kJobDE2: return ExecuteDE2Function(data);
      case kJobAssociation: return ExecuteEstablishAssociation(data);
      case kJobUniversal: return ExecuteUniversalService(data);
      case kJobFdlStatus: return ExecuteFdlStatus(data);
      default: return NoService();
    }
  } catch (const std::bad_alloc&) {
    lastError_ = kiv::kErrAllocation;
    return 1;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 1;
  }
}

int CJobRunner::NoService() {
  lastError_ = kiv::kErrNoService;
  return 1;
}

// The steps every execute operation shares: the service lives on the stack for
// one job, with the port and the shared configuration.
template <typename TService>
int CJobRunner::RunService(JobData* data) {
  TService service(comPort_.load(), data);
  service.SetConfigData(config_.load());
  const int result = service.Execute();
  lastResult_ = result;
  if (result != 0) lastError_ = service.GetLastKivError();
  return result;
}

// One execute operation per job type that has a service; the others fail with
// 1540 in Dispatch.
int CJobRunner::ExecuteUpload(JobData* data) {
  return RunService<CUploadService>(data);
}
int CJobRunner::ExecuteMMDownload(JobData* data) {
  return RunService<CDownloadService>(data);
}
int CJobRunner::ExecuteMSDownload(JobData* data) {
  return RunService<CMSDownloadService>(data);
}
int CJobRunner::ExecuteReadVar(JobData* data) {
  return RunService<CReadVarService>(data);
}
int CJobRunner::ExecuteWriteVar(JobData* data) {
  return RunService<CWriteVarService>(data);
}
int CJobRunner::ExecutePiStart(JobData* data) {
  return RunService<CStartPrgService>(data);
}
int CJobRunner::ExecutePiStop(JobData* data) {
  return RunService<CStopPrgService>(data);
}
int CJobRunner::ExecuteDE2Function(JobData* data) {
  return RunService<CDE2Service>(data);
}
int CJobRunner::ExecuteEstablishAssociation(JobData* data) {
  return RunService<CEstablishAssociationService>(data);
}
int CJobRunner::ExecuteUniversalService(JobData* data) {
  return RunService<CUniversalService>(data);
}
int CJobRunner::ExecuteFdlStatus(JobData* data) {
  return RunService<CFdlStatusService>(data);
}
