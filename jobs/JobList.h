// A doubly linked, counted list of jobs guarded by a mutex that the manager
// owns. The manager keeps two: the to-do list and the done list.
//
// Several operations return 1 on failure although 1 is also a valid identifier
// or priority; the reason is in GetLastKivError().
#pragma once

#include <cstdint>

#include "KivExport.h"

class CJob;
class CMutex;
class CSingleLock;
struct ConfigData;
struct JobData;

namespace kiv::platform {
class Event;
}  // namespace kiv::platform

// A doubly linked, counted list of jobs guarded by a mutex its owner gives it;
// the manager keeps a to-do list and a done list.
class KIV_API CJobList {
 public:
  CJobList();  // empty, next job id 1
  // A list owns its jobs and deletes them with itself: a copy would delete
  // them a second time.
  CJobList(const CJobList&) = delete;
  CJobList& operator=(const CJobList&) = delete;
  virtual ~CJobList();  // sets destroying, then KillAllJobs

  void SetMutex(CMutex* mutex);            // the mutex that guards the list; not owned
  void SetConfigData(ConfigData* config);  // the configuration (lockTimeout); not owned
  int SetConfig();                         // does nothing, 0
  // Writes modemResponseTimeout, responseTimeout and maxPollTimeouts.
  void SetTimeout(int modemResponseTimeout, int responseTimeout, int maxPollTimeouts);
  uint32_t GetLastKivError() const;  // the code of the list's last failure
  int CountJobs() const;             // the number of jobs in the list
  bool IsEmpty() const;              // true when the list holds no job

  // Appends a new job for task (waiting at most lockTimeout for the mutex);
  // its identifier, or 1 on failure (769, 1799, 1795; 61186 for a null task).
  // *created (when given) tells a failure from identifier 1.
  unsigned int CreateJob(JobData* task, bool* created = nullptr);
  // Without locking (the caller holds the mutex): position 0 puts the job first,
  // n puts it after the n-th job. 0, or 1 (1797).
  int InsertJob(CJob* job, unsigned int position);
  // Without locking, as InsertJob: puts the job last. 0.
  int AppendJob(CJob* job);
  // The identifier with *job set when found; 1 otherwise (1799, 1801, 1800).
  unsigned int FindJob(unsigned int id, CJob** job);
  bool JobExists(unsigned int id);  // true when a job has the identifier
  int KillJob(unsigned int id);     // deletes the CJob, never its JobData
  int KillAllJobs();                // deletes every job (never their JobData); 0, or 1 (1799)
  // Unlinks the job and hands it to the caller: the identifier; 0 when not
  // found; 1 when the mutex could not be taken.
  unsigned int ReleaseJob(unsigned int id);
  // Stores the priority; the job does not move. The priority, or 1 (1800, 1799).
  int SetNewPriority(unsigned int id, int priority);
  // The job's priority, or 1 when not found (1800).
  int GetPriority(unsigned int id);
  unsigned int GetCurrentJob();  // first job's id; 1 when empty (1800)
  unsigned int GetNextToDo();    // second job's id; 1 when none (61439)

  // Front of the list (the next job to run of a to-do list); no lock.
  CJob* FirstJob() const { return first_; }
  // A private event the list sets whenever a job enters it (CreateJob,
  // InsertJob, AppendJob): a worker sleeps on it until there is work. Null
  // when it could not be created. Owned by the list; never reset by it.
  kiv::platform::Event* JobAddedEvent() const;

 private:
  void Unlink(CJob* job);
  void SignalJobAdded();
  // Takes the list mutex through lock; false when it is not set or not acquired.
  bool LockList(CSingleLock& lock, uint32_t timeoutMs);
  uint32_t LockTimeout() const;
  // SetNewPriority and GetPriority: takes the mutex through lock and finds the
  // job; null with the code in the last error (1799, 1800, 61439 for id 1
  // "found" without a job).
  CJob* FindForPriority(CSingleLock& lock, unsigned int id);

  CJob* first_ = nullptr;
  CJob* last_ = nullptr;
  CMutex* mutex_ = nullptr;  // not owned
  unsigned int nextJobId_ = 1;
  bool destroying_ = false;
  int jobCount_ = 0;
  ConfigData* config_ = nullptr;  // not owned
  uint32_t lastError_ = 0;
  kiv::platform::Event* jobAdded_ = nullptr;  // owned
};
