// CKivManager: the one object a host creates to act as the master of a serial
// link to controller stations. It owns the configuration, the job lists, the
// worker thread, the serial port and the events through which the host thread
// and the worker meet.
//
// Use: construct; adjust the configuration (SetConfigData, or in place through
// GetPointerToConfigData); EstablishConnection; any number of job operations;
// EndConnection; destroy. Every operation is called on the host's thread and
// returns 0 on success or a small result class (KivErrors.h), leaving the
// detailed code in GetLastKivError() or, for a job, in JobData::status.
//
// Threads: a frame-trace handler runs on the worker thread, inside the running
// job; from there the line operations (EstablishConnection, EndConnection,
// SetComConfig) and the job operations are refused with result 1 and last
// error 1289, since the line cannot be closed or a job awaited under the job
// that is running. The host's message sink runs on the waiting thread, where
// EndConnection and SetComConfig act at once: a job that has started is
// filed once and its call returns the job's own result (8 when it was
// terminated because the line went away); a job that has not started runs on
// the line SetComConfig reopened, or, after EndConnection, is dropped and its
// call returns 1 with status 1283.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ConfigData.h"
#include "JobData.h"
#include "KivErrors.h"
#include "KivExport.h"
#include "KivFrameTrace.h"
#include "KivMessageSink.h"
#include "KivPlatform.h"

class CJobList;
class CJobRunner;
class CMutex;

namespace kiv::platform {
class Deadline;
class Event;
class OpenCancel;
class SerialPort;
}  // namespace kiv::platform

// Sets the named timeout event "KivManager_TimeoutEvent" that every manager of
// the process shares, so that a modem dial in progress gives up (result 16,
// last error 262). Safe to call from any thread.
extern "C" KIV_API void KivAbandonModemDial(void);

// The master of one serial line: its configuration, job lists, worker thread
// and port. One per line; every operation is called on the host's thread.
class KIV_API CKivManager {
 public:
  // Builds the default configuration, the job lists, the worker and the events;
  // opens no line. A failed construction leaves a manager that refuses to open
  // one (769).
  CKivManager();
  // Closes the line and releases everything. A job call of this manager that
  // waits on another thread meanwhile is let go first: its running job is
  // terminated and the call returns 8 (or the job's own result, if it ended
  // before the request was seen), a job that has not started is dropped and
  // the call returns 1 with status 1283; the line is not reset for it. Only
  // then is the manager torn down. Never destroy a manager from its message
  // sink or a frame-trace handler, nor call it once its destruction has begun.
  virtual ~CKivManager();
  CKivManager(const CKivManager&) = delete;
  CKivManager& operator=(const CKivManager&) = delete;

  // --- The line ---------------------------------------------------------
  // Opens "COM<portNumber+1>", applies the settings, dials on a modem line and
  // starts the worker. 0; 1 refused (1284 open already, 61186 port number or
  // a setting outside the tables, 769 construction failed) or the port could
  // not be opened (a notice "Error COM-Port: Create()" with the system's text,
  // last error unchanged); 2 the settings could not be read or applied (system
  // code); a modem dialogue result (1, 2, 5 or 16). Why the port could not
  // be opened is in GetOpenError.
  int EstablishConnection();
  // Stops the worker, hangs up a modem line, closes the port. 0; 1 the line
  // was not open (1283) or the call came from the worker thread (1289).
  int EndConnection();
  // Stores the settings and reopens an open line with them (a closed line
  // stays closed, last error 1283). Note the order: stop bits before data
  // bits. 0; 1 when called on the worker thread (1289, nothing changed).
  // When an open line cannot be reopened with the new settings, the line is
  // closed and keeps the settings it had, and the result is the reopen's
  // (1, 2 or a modem dialogue result) with its cause in the last error: the
  // code EstablishConnection left, or 1291 (kErrReopenFailed) when the port
  // could not be opened, whose system code is then in GetOpenError.
  int SetComConfig(int portNumber, int baudRateIndex, int stopBitsIndex, int byteSizeIndex,
                   int parityIndex, bool modem);

  // --- Independence ------------------------------------------------------
  // A manager is shared by default: like every other shared manager of the
  // process (and, on Win32, of the logon session) it waits on the named
  // handler-idle event "KivManager_SnapshotInactivEvent" and job-done event
  // "WM_KIV_JOB_POS_DONE", so only one call of all shared managers waits at a
  // time; a second one is refused (1, kErrCallWaiting, the notice
  // "internal error: KivMessageHandler()2x called").
  //
  // An independent manager has events of its own, unnamed, for its wait, its
  // job-done signal, its modem dialogue and the telegrams of its jobs: its
  // calls wait beside those of every other manager, shared or independent, and
  // none of them is refused or takes a completion because of it. Only two
  // calls of the same manager still exclude each other. One independent
  // manager per line lets N lines run N jobs at once. The modem timeout event
  // of KivAbandonModemDial stays one for the process: it ends the dial of
  // whichever manager sees it first.
  //
  // SetIndependent: only while the line is closed and no call of this manager
  // waits (before EstablishConnection); true when the mode is now as asked,
  // false (nothing changed) while connected or waiting, or when its events
  // could not be created.
  bool SetIndependent(bool independent);
  // True when the manager is independent (see SetIndependent).
  bool IsIndependent() const;

  // --- Configuration ----------------------------------------------------
  int SetConfigData(ConfigData* source);         // 0; 1 while connected (1284)
  int GetConfigData(ConfigData* target);         // 0
  int GetPointerToConfigData(ConfigData** out);  // 0
  // Turns one overall answer time (ms) into poll answer timeout and tolerated
  // silent polls; -1 changes nothing. 0.
  int SetTimeout(int total);
  int SetDownloadType(unsigned char type);  // 0 target-, 1 master-driven; else 1 (1287)

  // --- Status -----------------------------------------------------------
  // The code of the last refusal or failure of a manager call.
  uint32_t GetLastKivError();
  // Why the last EstablishConnection (also the one inside SetComConfig and a
  // line reset) could not open its port: the system's code (errno or
  // GetLastError; for a network port's name lookup 0x80000000 + the
  // resolver's code); 0 when it opened the port or did not get that far.
  // Kept apart from GetLastKivError, which that failure leaves unchanged, so
  // that it is never taken for one of the library's codes;
  // kiv::platform::SystemErrorText gives its text.
  uint32_t GetOpenError() const;
  int GetFileProgress();  // percent of the running transfer
  // Ends the running job with result 8, and makes the re-dial of a line
  // reset in progress give up (16, 262); while no job runs it asks nothing of
  // a later job. 0.
  int TerminateJob();

  // The host's message sink (null: none). Not owned.
  void SetMessageSink(CKivMessageSink* sink);

  // --- Job operations (block until the job has ended) --------------------
  // Each returns the job's result class: 0, 1, 2, 3, 4, 5 or 8; or 1 when the
  // record was refused (61186), the line is not open (1283), the call came
  // from the worker thread (1289) or another call waits (1290, nothing
  // queued; see SetIndependent).
  //
  // The wait takes only its own manager's completions; after a result other
  // than 0 it first lets the worker finish that job's pass (at most 3000 ms).
  //
  // Upload: uploads the block named in data->data.transfer into a buffer the
  // record owns.
  int Upload(JobData* data);
  // Target-driven download (the station asks for each segment).
  int MM_Download(JobData* data);
  // Master-driven download (the master sends every segment).
  int MS_Download(JobData* data);
  // Reads the variables of data->data.readVar; their values in varValues.
  int ReadVar(JobData* data);
  // Writes the variables of data->data.writeVar; the station's answers in
  // writeResults.
  int WriteVar(JobData* data);
  // Starts the station's program; the station's answer in data.program.piResult.
  int PiStart(JobData* data);
  // Stops the station's program; the station's answer in data.program.piResult.
  int PiStop(JobData* data);
  // A DE2 function request of data->data.bytes; the answer's bytes there too.
  int DE2Function(JobData* data);
  // The setup exchange of data->data.association; the agreed values there too.
  int EstablishAssociation(JobData* data);
  // A universal request of the host's parameter and data bytes.
  int UniversalService(JobData* data);
  // Reads the station's FDL status byte into data.fdl.fdlStatus.
  int FdlStatus(JobData* data);

  // --- File calls -------------------------------------------------------
  // 0; the job's result class; 2 a file operation failed (system code in the
  // last error); 1 refused or out of memory (code in the last error).
  //
  // File_Upload: uploads a block into the file data->data.file.fileName.
  int File_Upload(JobData* data);
  // Downloads a file as a block, target-driven.
  int File_MM_Download(JobData* data);
  // Downloads a file as a block, master-driven.
  int File_MS_Download(JobData* data);

  // --- HMI calls: result class in bits 31..16, the code below it ----------
  // Uploads the block `name` into a buffer the host releases with KivFreeBuffer.
  uint32_t HMI_Buffer_Upload(uint8_t station, uint8_t master, uint8_t** buffer,
                             uint32_t* bufferLength, const char* name);
  // Downloads bufferLength bytes as the block `name` (SetDownloadType chooses how).
  uint32_t HMI_Buffer_Download(uint8_t station, uint8_t master, const uint8_t* buffer,
                               uint32_t bufferLength, const char* name);
  // Uploads the block `name` into the file filePath.
  uint32_t HMI_File_Upload(uint8_t station, uint8_t master, const char* filePath, const char* name);
  // Downloads the file filePath as the block `name` (SetDownloadType chooses how).
  uint32_t HMI_File_Download(uint8_t station, uint8_t master, const char* filePath,
                             const char* name);
  // The bare result class: 0 the station answered.
  uint32_t HMI_Ping(uint8_t station, uint8_t master);

 private:
  friend struct KivManagerPrivate;  // test access to the private operations

  int KivCancelIo();
  // The settings SetComConfig stores: the indices of ComConfigData.
  struct LineIndices {
    int portNumber;
    int baudRateIndex;
    int stopBitsIndex;
    int byteSizeIndex;
    int parityIndex;
    bool modem;
  };
  // Stores them into the configuration and hands it to the runner and lists.
  void StoreLineIndices(const LineIndices& settings);
  int StartJobs();
  int StopJobs();
  int CommonDownload(JobData* data);
  int Common_File_Download(JobData* data);
  int KivMessageHandler(unsigned int jobId, JobData* data);
  // The wait of KivMessageHandler, for a caller that holds the re-entry guard.
  int WaitForJob(unsigned int jobId, JobData* data);
  uint32_t PackErrors(int result, JobData* data);
  // Dials: the init command, awaiting okResponse, then the dial command,
  // awaiting connectResponse. Input pending before each command is dropped,
  // so only an answer to it counts. Each answer is awaited for
  // modemConnectTimeout in all from the end of its command's write, however
  // the modem fills that time (5, 516); the dial's wait also ends at once on
  // noCarrierResponse, "BUSY" or "NO DIALTONE" (5, 516). The timeout event
  // ends a wait within one 50 ms read (16, 262), a line that goes away at
  // once (2, the system's code).
  int InitModemConnection();
  // Hangs up: escape sequence, then hangup command; each write bounded by
  // modemHangupTimeout, no answer read.
  int CloseModemConnection();

  // Counts a call that may wait for a job, from its start to its return, so
  // that the destructor can let it return first.
  // Inline, so that it is no export of the library.
  class CallScope {
   public:
    explicit CallScope(CKivManager& manager) : manager_(manager) {
      std::lock_guard<std::mutex> lock(manager_.callsGuard_);
      ++manager_.callsInside_;
    }
    ~CallScope() {
      // Notified under the lock: once the destructor sees no call inside,
      // this thread no longer touches the manager.
      std::lock_guard<std::mutex> lock(manager_.callsGuard_);
      if (--manager_.callsInside_ == 0) manager_.callsLeft_.notify_all();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    CKivManager& manager_;
  };
  // Destructor: marks the manager as going away and lets every waiting call
  // of it return.
  void ReleaseWaitingCalls();
  // The line was closed under the wait (from the sink, or by the destructor on
  // another thread) and the worker has left: drops jobId if it never ran.
  bool DropJobOfClosedLine(unsigned int jobId, JobData* data);

  // Creates the events that independence makes private (wait, job done, the
  // modem dialogue's read and write); closes the ones they replace. False
  // when one could not be created (the old ones are kept then).
  bool CreateModeEvents(bool independent);
  // False when construction failed (769): such a manager never opens a line.
  bool Usable() const;
  void ClosePort();
  // Checks the addresses and the line, then queues data and waits for it.
  int SubmitRecord(JobData* data, bool valid);
  // Queues data and waits for it; refuses (1) while another call waits or when
  // the job cannot be created (the list's code in the last error).
  int SubmitAndWait(JobData* data);
  void ShowReentryNotice();
  void ForwardOneMessage();
  // Applies the row of the completion table for a finished job.
  void FinishJob(unsigned int jobId, JobData* data, int result);
  // HMI calls: stores code in the job's status and packs result class 1.
  uint32_t Refuse(JobData* job, uint32_t code);
  // Parts of the modem dialogue.
  int FlushModemPort();
  int WriteModemText(const char* text, uint32_t timeoutMs);
  int ReadModemChar(const kiv::platform::Deadline& deadline, uint32_t writeTimeoutMs);
  int AwaitModemResponse(const char* expected, bool dialling, uint32_t timeoutMs);
  // True (16, 262) when the timeout event was set, the manager is being
  // destroyed or a terminate request came during a line reset.
  bool TakeModemTimeoutEvent();

  std::atomic<uint8_t> connected_{0};  // written by line operations, read by waits
  kiv::platform::SerialPort* comPort_ = nullptr;
  kiv::platform::Event* readEvent_ = nullptr;
  kiv::platform::Event* writeEvent_ = nullptr;
  ConfigData* config_ = nullptr;
  CJobList* todoList_ = nullptr;
  CJobList* doneList_ = nullptr;
  CJobRunner* runner_ = nullptr;
  std::atomic<uint32_t> lastError_{0};
  std::atomic<uint32_t> openError_{0};  // system code of the last failed port open
  CMutex* todoMutex_ = nullptr;         // owned; destroyed after the lists
  CMutex* doneMutex_ = nullptr;
  uint8_t downloadType_ = 1;
  kiv::platform::Event* timeoutEvent_ = nullptr;
  kiv::platform::Event* handlerIdleEvent_ = nullptr;
  kiv::platform::Event* jobDoneEvent_ = nullptr;
  std::atomic<int32_t> jobIdCell_{0};
  std::atomic<int32_t> completionCell_{0};
  CKivMessageSink* messageSink_ = nullptr;
  // Private: set by this manager's worker with each completion it posts (the
  // job-done event is shared with every other manager).
  kiv::platform::Event* postedEvent_ = nullptr;
  // Serialises opening, closing and resetting the line between the waiting
  // thread and a destructor on another thread.
  std::recursive_mutex lineMutex_;
  std::atomic<bool> destroying_{false};
  std::atomic<bool> independent_{false};
  // KivCancelIo runs; a terminate request meanwhile abandons its re-dial.
  std::atomic<bool> resetting_{false};
  std::atomic<bool> abandonReset_{false};

  std::mutex callsGuard_;
  std::condition_variable callsLeft_;
  int callsInside_ = 0;  // under callsGuard_
  // Target of the modem dialogue's one-character reads.
  uint8_t modemByte_ = 0;
  // Ends an open that waits (a network port connecting) when the host closes
  // the line or terminates the job from another thread; null: not available.
  kiv::platform::OpenCancel* openCancel_ = nullptr;
};
