// The single worker thread: takes the jobs of the to-do list one at a time, runs
// the service their job type calls for, files them in the done list and posts
// their completion through the manager's mailbox and job-done event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "KivExport.h"

class CJob;
class CJobList;
class CMutex;
struct ConfigData;
struct JobData;

namespace kiv::platform {
class Event;
class SerialPort;
class Thread;
}  // namespace kiv::platform

// The worker of the manager: one thread that takes the jobs of the to-do list
// one at a time, runs their service on the line, files them in the done list
// and posts their completion to the waiting call.
class KIV_API CJobRunner {
 public:
  // Runs one job in place of the dispatch table: the job's result class, with
  // the error code for a non-zero result in *error.
  using Executor = std::function<int(JobData* data, uint32_t* error)>;

  CJobRunner();
  CJobRunner(const CJobRunner&) = delete;
  CJobRunner& operator=(const CJobRunner&) = delete;
  // Sets the exit request and waits for a started worker thread to end.
  virtual ~CJobRunner();

  void SetJobLists(CJobList* todo, CJobList* done);     // the to-do and done lists; not owned
  void SetMutex(CMutex* todoMutex, CMutex* doneMutex);  // their mutexes; not owned
  void SetComPort(kiv::platform::SerialPort* port);     // the open line; not owned
  void SetConfigData(ConfigData* config);               // the configuration; not owned
  void SetModemState(bool modem);                       // true on a modem line
  // Writes modemResponseTimeout, responseTimeout and maxPollTimeouts.
  void SetTimeout(int modemResponseTimeout, int responseTimeout, int maxPollTimeouts);
  // The manager's job-done event and mailbox cells. A completion is posted by
  // writing the code, then the identifier, then setting jobDone and, when
  // given, posted: an event of the manager's own (jobDone may be shared with
  // other managers), so that a wait can tell its own completions.
  void SetMailbox(kiv::platform::Event* jobDone, std::atomic<int32_t>* jobIdCell,
                  std::atomic<int32_t>* completionCell, kiv::platform::Event* posted = nullptr);
  // Whether ExitRunner gives an active job that has not started back to the
  // to-do list.
  void SetGiveBackOnExit(bool giveBack);
  // Whether the worker's jobs create their events private (an independent
  // manager) or by name (shared with other managers). Takes effect at the next
  // StartRunner.
  void SetPrivateEvents(bool privateEvents) { privateEvents_ = privateEvents; }
  // Replaces the dispatch by job type (tests, tools); an empty executor
  // restores it. Set it while no worker thread runs.
  void SetExecutor(Executor executor);

  // Wakes an idle worker at once. A job created or inserted in the to-do list
  // wakes it by itself (the list's JobAddedEvent); an idle worker sleeps until
  // then, costing no CPU at any idleSleep.
  void Notify();

  // Clears the exit request and creates the worker thread suspended. A previous
  // worker thread is asked to exit and waited for first. 0; 1 when the thread
  // could not be created (769 or 61439 in the last error).
  int StartRunner();
  // 0, or 2 with the system error in ThreadError(); 1 without a thread.
  int ResumeRunner();
  // Suspends the worker thread: 0, or 2 with the system error; 1 without a thread.
  int SuspendRunner();
  // Asks the thread to leave its loop after the pass it is in; it takes no
  // further job. With give back on exit set, an active job that has not
  // started yet goes back to the front of the to-do list; a job that has
  // started is filed and posted once, with its own result. 0.
  int ExitRunner();
  // Puts the active job back at the front of the to-do list, neither filed nor
  // posted, unless it has started: a started job is always filed and posted
  // exactly once, so that it never runs twice.
  void GiveBackActiveJob();
  // Waits up to timeoutMs for the worker thread to end; true when it has ended
  // (or none was created).
  bool WaitForExit(uint32_t timeoutMs);
  // Waits up to timeoutMs until the worker has finished the pass of its last
  // job: filed, posted, its terminate request cleared and no job active. True
  // when it has (also without a worker thread).
  bool WaitForIdle(uint32_t timeoutMs);
  // True when called on the worker thread (from inside a running job).
  bool OnWorkerThread() const;
  // True from ExitRunner until the next StartRunner.
  bool ExitRequested() const { return exitRequest_; }

  // Asks the active job to end with result 8: sets terminateFlag, tied to
  // the job active now (none when idle). A request the next job would find is
  // dropped when that job is taken, so it never ends a later job. Any thread.
  void TerminateActiveJob();

  // Where the active job stands.
  enum class JobState {
    kIdle,   // no job active
    kTaken,  // taken from the to-do list, not started: can be handed back
    kRan,    // its service ran; filing and posting are due
  };
  // Where the active job stands now; any thread may read it.
  JobState GetJobState() const { return jobState_; }

  // The worker loop (worker thread).
  void JobExecution();

  uint32_t GetLastKivError() const { return lastError_; }  // the code of the last job
  int GetLastResult() const { return lastResult_; }        // the result class of the last job
  uint32_t ThreadError() const { return threadError_; }    // the system error of a thread call

 private:
  int Dispatch(JobData* data);
  int ExecuteUpload(JobData* data);
  int ExecuteMMDownload(JobData* data);
  int ExecuteMSDownload(JobData* data);
  int ExecuteReadVar(JobData* data);
  int ExecuteWriteVar(JobData* data);
  int ExecutePiStart(JobData* data);
  int ExecutePiStop(JobData* data);
  int ExecuteDE2Function(JobData* data);
  int ExecuteEstablishAssociation(JobData* data);
  int ExecuteUniversalService(JobData* data);
  int ExecuteFdlStatus(JobData* data);
  int NoService();
  template <typename TService>
  int RunService(JobData* data);

  // Resumes or suspends the thread: 0; 2 with the system error; 1 without one.
  int ResumeOrSuspend(bool resume);
  // Under the to-do mutex: the active job goes back to the front of the to-do
  // list, or leaves the runner filed.
  void ReturnActiveJob();
  void ClearActiveJob();

  // Worker steps of one pass.
  void TakeJob();
  void RunActiveJob();
  bool HandBackIfRequested();
  void MarkIdle();
  bool FileActiveJob();
  void PostCompletion(unsigned int jobId, int result);
  // untilWork: the list was empty, so sleep until a job or the exit request
  // comes; otherwise (a lock not acquired, a job not filed) for idleSleep.
  void IdleWait(bool untilWork);
  // The event an idle worker sleeps on: the to-do list's, or wake_.
  kiv::platform::Event* WakeEvent() const;
  void EnterLoop();
  void LeaveLoop();
  uint32_t IdleSleepMs() const;
  uint32_t LockTimeoutMs() const;

  std::atomic<bool> exitRequest_{false};
  std::atomic<bool> giveBackOnExit_{false};
  std::atomic<bool> privateEvents_{false};
  std::atomic<kiv::platform::SerialPort*> comPort_{nullptr};
  CJobList* todo_ = nullptr;
  CJobList* done_ = nullptr;
  kiv::platform::Thread* thread_ = nullptr;
  CMutex* todoMutex_ = nullptr;
  CMutex* doneMutex_ = nullptr;
  std::atomic<ConfigData*> config_{nullptr};
  // The active job, its state and inLoop_ are written under the to-do mutex;
  // the host thread reads the job only under it.
  CJob* activeJob_ = nullptr;
  std::atomic<JobState> jobState_{JobState::kIdle};
  bool inLoop_ = false;  // JobExecution runs; it alone moves the active job
  // The job the last terminate request was made for (0: none).
  std::atomic<unsigned int> terminateFor_{0};
  std::atomic<bool> giveBackRequested_{false};
  int activeResult_ = 0;      // worker only: result of the active job
  uint32_t activeError_ = 0;  // worker only: error stored into its status
  bool modem_ = false;
  std::atomic<uint32_t> lastError_{0};
  std::atomic<int> lastResult_{0};
  uint32_t threadError_ = 0;
  kiv::platform::Event* jobDone_ = nullptr;
  std::atomic<int32_t>* jobIdCell_ = nullptr;
  std::atomic<int32_t>* completionCell_ = nullptr;
  kiv::platform::Event* posted_ = nullptr;  // the manager's own, optional
  // Private; set by Notify and ExitRunner; slept on only when the to-do list
  // has no event of its own.
  kiv::platform::Event* wake_ = nullptr;
  // Private; set while no job is active at the end of a pass (WaitForIdle).
  kiv::platform::Event* idle_ = nullptr;
  std::atomic<uint32_t> workerThreadId_{0};  // while JobExecution runs
  Executor executor_;
};
