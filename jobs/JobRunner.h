// The single worker thread: takes the jobs of the to-do list one at a time, runs
// the service their job type calls for, files them in the done list and posts
// their completion through the manager's mailbox and job-done event.
#pragma once

#include <atomic>
#include <cstdint>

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

class KIV_API CJobRunner {
 public:
  CJobRunner();
  CJobRunner(const CJobRunner&) = delete;
  CJobRunner& operator=(const CJobRunner&) = delete;
  // Sets the exit request and waits for a started worker thread to end.
  virtual ~CJobRunner();

  void SetJobLists(CJobList* todo, CJobList* done);
  void SetMutex(CMutex* todoMutex, CMutex* doneMutex);
  void SetComPort(kiv::platform::SerialPort* port);
  void SetConfigData(ConfigData* config);
  void SetModemState(bool modem);
  // Writes modemResponseTimeout, responseTimeout and maxPollTimeouts.
  void SetTimeout(int modemResponseTimeout, int responseTimeout, int maxPollTimeouts);
  // The manager's job-done event and mailbox cells.
  void SetMailbox(kiv::platform::Event* jobDone, std::atomic<int32_t>* jobIdCell,
                  std::atomic<int32_t>* completionCell);
  void SetGiveBackOnExit(bool giveBack);

  // Clears the exit request and creates the worker thread suspended. Waits for
  // a previous worker thread to end first. 0.
  int StartRunner();
  // 0, or 2 with the system error in ThreadError().
  int ResumeRunner();
  int SuspendRunner();
  // Asks the thread to leave its loop; with give back on exit set, the active
  // job goes back to the front of the to-do list (the worker hands back a job
  // that is still running itself, once it has finished it). 0.
  int ExitRunner();
  // Puts the active job back at the front of the to-do list.
  void GiveBackActiveJob();
  // Waits up to timeoutMs for the worker thread to end; true when it has ended.
  bool WaitForExit(uint32_t timeoutMs);

  // The worker loop (worker thread).
  void JobExecution();

  uint32_t GetLastKivError() const { return lastError_; }
  int GetLastResult() const { return lastResult_; }
  uint32_t ThreadError() const { return threadError_; }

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
  template <typename TService>
  int RunService(JobData* data);

  std::atomic<bool> exitRequest_{false};
  std::atomic<bool> giveBackOnExit_{false};
  kiv::platform::SerialPort* comPort_ = nullptr;
  CJobList* todo_ = nullptr;
  CJobList* done_ = nullptr;
  kiv::platform::Thread* thread_ = nullptr;
  CMutex* todoMutex_ = nullptr;
  CMutex* doneMutex_ = nullptr;
  ConfigData* config_ = nullptr;
  CJob* activeJob_ = nullptr;
  bool jobFinished_ = false;
  bool jobActive_ = false;
  bool modem_ = false;
  uint32_t lastError_ = 0;
  int lastResult_ = 0;
  uint32_t threadError_ = 0;
  kiv::platform::Event* jobDone_ = nullptr;
  std::atomic<int32_t>* jobIdCell_ = nullptr;
  std::atomic<int32_t>* completionCell_ = nullptr;
};
