#include "JobList.h"

#include <new>

#include "ConfigData.h"
#include "Event.h"
#include "Job.h"
#include "KivErrors.h"
#include "Mutex.h"
#include "Thread.h"

namespace {

constexpr uint32_t kDefaultLockTimeoutMs = 1000;

}  // namespace

CJobList::CJobList() {
  // Without it a worker finds new jobs only by looking every idleSleep.
  jobAdded_ = kiv::platform::CreateNamedEvent("", false);
}

CJobList::~CJobList() {
  destroying_ = true;
  KillAllJobs();
  // A list whose mutex was never set cannot find its jobs; free them directly.
  while (first_ != nullptr) {
    CJob* next = first_->next_;
    delete first_;
    first_ = next;
  }
  last_ = nullptr;
  jobCount_ = 0;
  kiv::platform::CloseEvent(jobAdded_);
  jobAdded_ = nullptr;
}

kiv::platform::Event* CJobList::JobAddedEvent() const {
  return jobAdded_;
}

void CJobList::SignalJobAdded() {
  if (jobAdded_ != nullptr) kiv::platform::SetEvent(jobAdded_);
}

void CJobList::SetMutex(CMutex* mutex) {
  mutex_ = mutex;
}

void CJobList::SetConfigData(ConfigData* config) {
  config_ = config;
}

int CJobList::SetConfig() {
  return 0;
}

// Writes into the shared ConfigData, so other holders of the same configuration see the new
// values. Without a configuration or its timing block the call has no effect.
void CJobList::SetTimeout(int modemResponseTimeout, int responseTimeout, int maxPollTimeouts) {
  if (config_ == nullptr || config_->timing == nullptr) return;
  config_->timing->modemResponseTimeout = modemResponseTimeout;
  config_->timing->responseTimeout = responseTimeout;
  config_->timing->maxPollTimeouts = maxPollTimeouts;
}

uint32_t CJobList::GetLastKivError() const {
  return lastError_;
}

int CJobList::CountJobs() const {
  return jobCount_;
}

bool CJobList::IsEmpty() const {
  return jobCount_ == 0;
}

uint32_t CJobList::LockTimeout() const {
  if (config_ == nullptr || config_->timing == nullptr) return kDefaultLockTimeoutMs;
  const int32_t value = config_->timing->lockTimeout;
  // A negative setting becomes 0: cast directly, -1 would turn into 4294967295 ms, a wait of about
  // 49 days.
  return value < 0 ? 0u : static_cast<uint32_t>(value);
}

// The lock object belongs to the caller, so the mutex stays held after this returns, for as long
// as the caller's scope needs it.
bool CJobList::LockList(CSingleLock& lock, uint32_t timeoutMs) {
  return mutex_ != nullptr && lock.Lock(timeoutMs);
}

unsigned int CJobList::CreateJob(JobData* task, bool* created) {
  if (created != nullptr) *created = false;
  try {
    if (task == nullptr) {
      lastError_ = kiv::kErrInvalidArgument;
      return 1;
    }
    CJob* job = new CJob();
    CSingleLock lock(mutex_);
    if (!LockList(lock, LockTimeout())) {
      delete job;
      lastError_ = kiv::kErrListLock;
      return 1;
    }
    job->task_ = task;
    job->id_ = nextJobId_++;
    job->threadId_ = kiv::platform::CurrentThreadId();
    job->previous_ = last_;
    job->next_ = nullptr;
    if (last_ != nullptr) {
      last_->next_ = job;
    } else {
      first_ = job;
    }
    last_ = job;
    ++jobCount_;
    if (created != nullptr) *created = true;
    SignalJobAdded();
    return job->id_;
  } catch (const std::bad_alloc&) {
    lastError_ = kiv::kErrAllocation;
    return 1;
  } catch (...) {
    lastError_ = kiv::kErrCreateJobException;
    return 1;
  }
}

int CJobList::InsertJob(CJob* job, unsigned int position) {
  if (job == nullptr || position > static_cast<unsigned int>(jobCount_)) {
    lastError_ = kiv::kErrBadJobPosition;
    return 1;
  }
  if (first_ == nullptr) {
    job->previous_ = nullptr;
    job->next_ = nullptr;
    first_ = job;
    last_ = job;
  } else if (position == 0) {
    job->previous_ = nullptr;
    job->next_ = first_;
    first_->previous_ = job;
    first_ = job;
  } else {
    CJob* after = first_;
    for (unsigned int i = 1; i < position; ++i) after = after->next_;
    job->previous_ = after;
    job->next_ = after->next_;
    if (after->next_ != nullptr) {
      after->next_->previous_ = job;
    } else {
      last_ = job;
    }
    after->next_ = job;
  }
  ++jobCount_;
  SignalJobAdded();
  return 0;
}

int CJobList::AppendJob(CJob* job) {
  // The current count as position means "after the last job"; InsertJob walks the chain to get
  // there.
  return InsertJob(job, static_cast<unsigned int>(jobCount_));
}

unsigned int CJobList::FindJob(unsigned int id, CJob** job) {
  try {
    CSingleLock lock(mutex_);
    // A list being destroyed without a mutex still finds its jobs, alone.
    const bool unlocked = destroying_ && mutex_ == nullptr;
    if (!unlocked && !LockList(lock, kiv::platform::kInfinite)) {
      lastError_ = kiv::kErrListLock;
      return 1;
    }
    if (first_ == nullptr) {
      lastError_ = kiv::kErrListEmpty;
      return 1;
    }
    for (CJob* it = first_; it != nullptr; it = it->next_) {
      if (it->id_ == id) {
        // The pointer stays valid only while the caller itself holds the mutex, as this function's
        // own lock ends on return. On failure *job is left as it was.
        if (job != nullptr) *job = it;
        return id;
      }
    }
    lastError_ = kiv::kErrNoSuchJob;
    return 1;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 1;
  }
}

bool CJobList::JobExists(unsigned int id) {
  CJob* job = nullptr;
  return FindJob(id, &job) == id;
}

// Needs the mutex held and a job that is in this list. A missing neighbour means the job was at
// that end, so removing the only job sets both first_ and last_ to null.
void CJobList::Unlink(CJob* job) {
  if (job->previous_ != nullptr) {
    job->previous_->next_ = job->next_;
  } else {
    first_ = job->next_;
  }
  if (job->next_ != nullptr) {
    job->next_->previous_ = job->previous_;
  } else {
    last_ = job->previous_;
  }
  // Cleared so that a released job carries no pointers into this list.
  job->next_ = nullptr;
  job->previous_ = nullptr;
  --jobCount_;
}

// The lock is taken before the search (the mutex is re-entrant), so the job
// found cannot be removed by another thread before it is unlinked here.
int CJobList::KillJob(unsigned int id) {
  try {
    CSingleLock lock(mutex_);
    if (!destroying_ && !LockList(lock, kiv::platform::kInfinite)) {
      lastError_ = kiv::kErrListLock;
      return 1;
    }
    CJob* job = nullptr;
    if (FindJob(id, &job) != id) {
      // Replaces the code FindJob left, so an empty list is reported here as no such job too.
      lastError_ = kiv::kErrNoSuchJob;
      return 1;
    }
    // FindJob reports failure as 1, so id 1 may "succeed" without a job.
    if (job != nullptr) {
      Unlink(job);
      delete job;
    }
    lastError_ = kiv::kErrNone;
    return 0;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 1;
  }
}

int CJobList::KillAllJobs() {
  try {
    CSingleLock lock(mutex_);
    if (!destroying_ && !LockList(lock, kiv::platform::kInfinite)) {
      lastError_ = kiv::kErrListLock;
      return 1;
    }
    CJob* job = first_;
    while (job != nullptr) {
      // Read before KillJob deletes the job that holds the link.
      CJob* next = job->next_;
      KillJob(job->id_);
      job = next;
    }
    lastError_ = kiv::kErrNone;
    return 0;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 1;
  }
}

unsigned int CJobList::ReleaseJob(unsigned int id) {
  try {
    CSingleLock lock(mutex_);
    if (!LockList(lock, kiv::platform::kInfinite)) {
      lastError_ = kiv::kErrListLock;
      return 1;
    }
    CJob* job = nullptr;
    // The code FindJob stored remains as the reason for the 0.
    if (FindJob(id, &job) != id) return 0;
    // As in KillJob, id 1 may be "found" without a job: nothing is removed.
    if (job != nullptr) Unlink(job);
    return id;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 0;
  }
}

// Takes the caller's lock rather than its own, so that the job cannot be deleted between the
// search and the caller's access to its priority.
CJob* CJobList::FindForPriority(CSingleLock& lock, unsigned int id) {
  if (!LockList(lock, kiv::platform::kInfinite)) {
    lastError_ = kiv::kErrListLock;
    return nullptr;
  }
  CJob* job = nullptr;
  if (FindJob(id, &job) != id) {
    lastError_ = kiv::kErrNoSuchJob;
    return nullptr;
  }
  if (job == nullptr) lastError_ = kiv::kErrException;  // id 1 "found" without a job
  return job;
}

int CJobList::SetNewPriority(unsigned int id, int priority) {
  try {
    CSingleLock lock(mutex_);
    CJob* job = FindForPriority(lock, id);
    if (job == nullptr) return 1;
    job->priority_ = priority;
    return priority;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 1;
  }
}

int CJobList::GetPriority(unsigned int id) {
  try {
    CSingleLock lock(mutex_);
    CJob* job = FindForPriority(lock, id);
    return job != nullptr ? job->priority_ : 1;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return 1;
  }
}

unsigned int CJobList::GetCurrentJob() {
  if (first_ == nullptr) {
    lastError_ = kiv::kErrNoSuchJob;
    return 1;
  }
  // Cleared on success, so the last error tells a first job with identifier 1 from an empty list.
  lastError_ = kiv::kErrNone;
  return first_->id_;
}

// Reads the chain without locking, as GetCurrentJob does, so a caller sharing the list between
// threads holds the mutex.
unsigned int CJobList::GetNextToDo() {
  if (first_ == nullptr || first_->next_ == nullptr) {
    lastError_ = kiv::kErrException;
    return 1;
  }
  return first_->next_->id_;
}
