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
}

CJobRunner::~CJobRunner() {
  try {
    exitRequest_ = true;
    Notify();
    delete thread_;  // waits for a started thread to end
    thread_ = nullptr;
    // A job neither filed nor handed back still belongs to the runner.
    delete activeJob_;
    activeJob_ = nullptr;
    if (wake_ != nullptr) kiv::platform::CloseEvent(wake_);
    wake_ = nullptr;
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
                            std::atomic<int32_t>* completionCell) {
  jobDone_ = jobDone;
  jobIdCell_ = jobIdCell;
  completionCell_ = completionCell;
}

void CJobRunner::SetGiveBackOnExit(bool giveBack) {
  giveBackOnExit_ = giveBack;
}

void CJobRunner::SetExecutor(Executor executor) {
  executor_ = std::move(executor);
}

void CJobRunner::Notify() {
  if (wake_ != nullptr) kiv::platform::SetEvent(wake_);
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
    thread_ = new kiv::platform::Thread([this] {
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
    // The worker owns the job while it runs: it hands it back itself, so the
    // job can never be filed in the done list as well.
    giveBackRequested_ = true;
    return;
  }
  ReturnActiveJob();
}

void CJobRunner::ReturnActiveJob() {
  todo_->InsertJob(activeJob_, 0);
  ClearActiveJob(false);
}

void CJobRunner::ClearActiveJob(bool filed) {
  activeJob_ = nullptr;
  jobActive_ = false;
  jobFinished_ = filed;
  jobExecuted_ = false;
  giveBackRequested_ = false;  // nothing is left to hand back
}

bool CJobRunner::WaitForExit(uint32_t timeoutMs) {
  return thread_ == nullptr || thread_->Join(timeoutMs);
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
    if (exitRequest_) break;
  }
  LeaveLoop();
}

void CJobRunner::EnterLoop() {
  CSingleLock lock(todoMutex_);
  Acquire(lock, todoMutex_, kiv::platform::kInfinite);
  inLoop_ = true;
}

void CJobRunner::LeaveLoop() {
  CSingleLock lock(todoMutex_);
  Acquire(lock, todoMutex_, kiv::platform::kInfinite);
  // A give back asked for after the last pass looked.
  if (giveBackRequested_ && activeJob_ != nullptr && todo_ != nullptr) ReturnActiveJob();
  giveBackRequested_ = false;
  inLoop_ = false;
}

void CJobRunner::IdleWait() {
  if (exitRequest_) return;
  const uint32_t ms = IdleSleepMs();
  if (wake_ != nullptr &&
      kiv::platform::WaitForEvent(wake_, ms) != kiv::platform::WaitResult::kFailed) {
    return;
  }
  kiv::platform::SleepMs(ms);
}

void CJobRunner::TakeJob() {
  // Reset before looking, so that a job created after the look ends the wait.
  if (wake_ != nullptr) kiv::platform::ResetEvent(wake_);
  CSingleLock lock(todoMutex_);
  if (todo_ == nullptr || !Acquire(lock, todoMutex_, LockTimeoutMs())) {
    IdleWait();
    return;
  }
  CJob* first = todo_->CountJobs() > 0 ? todo_->FirstJob() : nullptr;
  if (first == nullptr) {
    lock.Unlock();
    IdleWait();
    return;
  }
  const unsigned int id = first->GetJobID();
  if (todo_->ReleaseJob(id) != id || todo_->FirstJob() == first) {
    lastError_ = todo_->GetLastKivError();
    lock.Unlock();
    IdleWait();
    return;
  }
  activeJob_ = first;
  jobActive_ = true;
  jobFinished_ = false;
  jobExecuted_ = false;
  giveBackRequested_ = false;
}

void CJobRunner::RunActiveJob() {
  // A job handed back before it ran is not run.
  if (!jobExecuted_ && !giveBackRequested_) {
    activeResult_ = Dispatch(activeJob_->GetJobTask());
    activeError_ = lastError_;
    jobExecuted_ = true;
  }
  if (HandBackIfRequested() || !jobExecuted_) return;
  // A job that could not be filed is filed again in the next pass, never run
  // again; its completion is posted once, after the filing.
  if (!FileActiveJob()) IdleWait();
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
    kiv::platform::SleepMs(IdleSleepMs());
  }
  {
    CSingleLock lock(todoMutex_);
    Acquire(lock, todoMutex_, kiv::platform::kInfinite);
    ClearActiveJob(true);
  }
  PostCompletion(id, activeResult_);
  return true;
}

void CJobRunner::PostCompletion(unsigned int jobId, int result) {
  if (jobIdCell_ != nullptr) *jobIdCell_ = static_cast<int32_t>(jobId);
  if (completionCell_ != nullptr) *completionCell_ = kiv::KivCompletionForResult(result);
  if (jobDone_ != nullptr) kiv::platform::SetEvent(jobDone_);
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
