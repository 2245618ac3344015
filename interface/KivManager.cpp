// CKivManager: construction, destruction, configuration and status.
#include "KivManager.h"

#include <climits>
#include <cstring>
#include <system_error>

#include "Event.h"
#include "JobList.h"
#include "JobRunner.h"
#include "KivManagerInternal.h"
#include "Mutex.h"
#include "OpenCancel.h"
#include "SerialPort.h"

namespace kiv::manager {

namespace {

const uint8_t kDataBits[] = {7, 8};
const kiv::platform::Parity kParities[] = {
    kiv::platform::Parity::kNone, kiv::platform::Parity::kOdd, kiv::platform::Parity::kEven};
const kiv::platform::StopBits kStopBits[] = {kiv::platform::StopBits::kOne,
                                             kiv::platform::StopBits::kTwo};

// N is deduced from the array, so the limit follows the table when entries are added. For
// kDataBits, indexes 0 and 1 pass and 2 is refused.
template <typename T, size_t N>
bool InTable(int index, const T (&)[N]) {
  return index >= 0 && static_cast<size_t>(index) < N;
}

// Writes value as digits right-aligned into text[first..last], padded with '0'.
// Digits that do not fit are dropped from the left.
void PutDigits(uint32_t value, uint8_t* text, size_t first, size_t last) {
  // The test uses i before the decrement and the body uses it after, so the loop runs from last
  // down to first and ends without unsigned wraparound even when first is 0. Value 42 into
  // positions 1..3 gives '0', '4', '2'.
  for (size_t i = last + 1; i-- > first;) {
    text[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void BuildFileLengthText(uint32_t size, uint8_t (&text)[kLengthTextSize]) {
  // Below one million, byte 0 keeps this zero byte, which is not the digit '0'.
  std::memset(text, 0, sizeof text);
  // Six digits in bytes 1..6; a seventh digit takes the place of byte 0.
  PutDigits(size % 1000000u, text, 1, 6);
  // Size 1234567 puts "234567" into bytes 1..6 and '1' here. Only the millions digit is kept, so
  // higher digits are dropped.
  if (size >= 1000000u) text[0] = static_cast<uint8_t>('0' + (size / 1000000u) % 10);
}

// Unlike BuildFileLengthText, byte 0 is a zero byte for every length, and all remaining bytes hold
// digits.
void BuildHmiLengthText(uint32_t length, uint8_t (&text)[kLengthTextSize]) {
  text[0] = 0x00;
  PutDigits(length, text, 1, kLengthTextSize - 1);
}

// Port numbers count from zero, so 0 becomes "COM1".
std::string PortName(int portNumber) {
  return "COM" + std::to_string(portNumber + 1);
}

bool ValidLineSettings(int portNumber, int baudRateIndex, int stopBitsIndex, int byteSizeIndex,
                       int parityIndex) {
  // Past COM99 only a port the host mapped (KivMapComPort): a program with
  // more lines than the COM range, such as the gateway, numbers them there.
  const bool port =
      ValidPortNumber(portNumber) || (portNumber >= 0 && kiv::platform::IsPortMapped(portNumber));
  return port && InTable(baudRateIndex, kBaudRates) && InTable(stopBitsIndex, kStopBits) &&
         InTable(byteSizeIndex, kDataBits) && InTable(parityIndex, kParities);
}

void FillLineSettings(int baudRateIndex, int stopBitsIndex, int byteSizeIndex, int parityIndex,
                      kiv::platform::LineSettings* settings) {
  settings->baudRate = kBaudRates[baudRateIndex];
  settings->dataBits = kDataBits[byteSizeIndex];
  settings->parity = kParities[parityIndex];
  settings->stopBits = kStopBits[stopBitsIndex];
  settings->ctsOutputFlow = true;
}

kiv::platform::SystemError ShortTransferError() {
  return static_cast<kiv::platform::SystemError>(std::errc::io_error);
}

}  // namespace kiv::manager

namespace {

// The modemConfig pointer is deliberately absent from the copied values: each tree keeps its own
// modem record, and callers copy the contents separately.
void CopyLineValues(ComConfigData* target, const ComConfigData* source) {
  target->modem = source->modem.load();
  target->baudRateIndex = source->baudRateIndex;
  target->portNumber = source->portNumber;
  target->byteSizeIndex = source->byteSizeIndex;
  target->parityIndex = source->parityIndex;
  target->stopBitsIndex = source->stopBitsIndex;
}

// A tree built by ConfigData(): every record the copies go through is there.
bool CompleteTree(const ConfigData* config) {
  return config != nullptr && config->timing != nullptr && config->comConfig != nullptr &&
         config->comConfig->modemConfig != nullptr;
}

kiv::platform::Event* CreateEvent(const char* name, bool initialState) {
  return kiv::platform::CreateNamedEvent(name, initialState);
}

}  // namespace

CKivManager::CKivManager() {
  try {
    todoMutex_ = new CMutex();
    doneMutex_ = new CMutex();
    todoList_ = new CJobList();
    doneList_ = new CJobList();
    runner_ = new CJobRunner();
    todoList_->SetMutex(todoMutex_);
    doneList_->SetMutex(doneMutex_);
    runner_->SetJobLists(todoList_, doneList_);
    runner_->SetMutex(todoMutex_, doneMutex_);

    connected_ = 0;
    config_ = new ConfigData();
    SetConfigData(config_);

    timeoutEvent_ = CreateEvent("KivManager_TimeoutEvent", false);
    postedEvent_ = CreateEvent("", false);
    if (!CreateModeEvents(false) || timeoutEvent_ == nullptr || postedEvent_ == nullptr) {
      lastError_ = kiv::kErrAllocation;
      return;
    }
    downloadType_ = 1;
    // Without it a network port's open is bounded by its timeout only.
    openCancel_ = kiv::platform::OpenCancel::Create(nullptr);
  } catch (...) {
    // Such a manager refuses to open a line (Usable() is false).
    lastError_ = kiv::kErrAllocation;
  }
}

CKivManager::~CKivManager() {
  try {
    if (Usable()) {
      ReleaseWaitingCalls();
      EndConnection();
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor drops what it cannot handle
  }
  try {
    delete runner_;  // waits for a worker thread that is still leaving
    runner_ = nullptr;
    delete todoList_;
    todoList_ = nullptr;
    delete doneList_;
    doneList_ = nullptr;
    delete comPort_;  // left open by a failed EstablishConnection of an unusable manager
    comPort_ = nullptr;
    kiv::platform::CloseEvent(readEvent_);
    kiv::platform::CloseEvent(writeEvent_);
    kiv::platform::CloseEvent(timeoutEvent_);
    kiv::platform::CloseEvent(handlerIdleEvent_);
    kiv::platform::CloseEvent(jobDoneEvent_);
    kiv::platform::CloseEvent(postedEvent_);
    delete openCancel_;
    openCancel_ = nullptr;
    delete config_;
    config_ = nullptr;
    // The lists take their mutex until they are gone.
    delete todoMutex_;
    todoMutex_ = nullptr;
    delete doneMutex_;
    doneMutex_ = nullptr;
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
}

bool CKivManager::CreateModeEvents(bool independent) {
  // Independent: unnamed, so that no other manager opens them. Shared: the two
  // events a waiting call depends on get their initial state only when they
  // are new, since another manager of the process may be waiting on them right
  // now, and forcing their state would release its re-entry guard or swallow
  // its job's completion.
  auto name = [independent](const char* shared) { return independent ? "" : shared; };
  kiv::platform::Event* created[] = {
      CreateEvent(name("KivManager_ReadEvent"), false),
      CreateEvent(name("KivManager_WriteEvent"), false),
      CreateEvent(name("KivManager_SnapshotInactivEvent"), true),
      CreateEvent(name("WM_KIV_JOB_POS_DONE"), false),
  };
  kiv::platform::Event** cells[] = {&readEvent_, &writeEvent_, &handlerIdleEvent_, &jobDoneEvent_};
  bool complete = true;
  for (kiv::platform::Event* event : created) complete = complete && event != nullptr;
  for (size_t i = 0; i < 4; ++i) {
    kiv::platform::Event* dropped = complete ? *cells[i] : created[i];
    if (complete) *cells[i] = created[i];
    kiv::platform::CloseEvent(dropped);
  }
  if (!complete) return false;
  runner_->SetMailbox(jobDoneEvent_, &jobIdCell_, &completionCell_, postedEvent_);
  runner_->SetPrivateEvents(independent);
  return true;
}

bool CKivManager::SetIndependent(bool independent) {
  try {
    const std::lock_guard<std::recursive_mutex> line(lineMutex_);
    if (!Usable() || connected_ || destroying_) return false;
    if (independent == independent_) return true;
    {
      std::lock_guard<std::mutex> calls(callsGuard_);
      if (callsInside_ != 0) return false;
    }
    // The worker of an earlier connection has left: nothing else holds the
    // events now.
    if (!runner_->WaitForExit(0) || !CreateModeEvents(independent)) return false;
    independent_ = independent;
    return true;
  } catch (...) {
    return false;
  }
}

bool CKivManager::IsIndependent() const {
  return independent_;
}

// The mutexes need no test of their own: the constructor creates both before either list, so an
// existing list implies them.
bool CKivManager::Usable() const {
  return todoList_ != nullptr && doneList_ != nullptr && runner_ != nullptr &&
         CompleteTree(config_) && readEvent_ != nullptr && writeEvent_ != nullptr &&
         timeoutEvent_ != nullptr && handlerIdleEvent_ != nullptr && jobDoneEvent_ != nullptr &&
         postedEvent_ != nullptr;
}

int CKivManager::SetConfigData(ConfigData* source) {
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    if (!CompleteTree(source) || !CompleteTree(config_)) {
      lastError_ = kiv::kErrInvalidArgument;
      return kiv::kResultFailed;
    }
    if (connected_) {
      lastError_ = kiv::kErrAlreadyConnected;
      return kiv::kResultFailed;
    }
    if (source != config_) {
      CopyLineValues(config_->comConfig, source->comConfig);
      if (config_->comConfig->modem)
        *config_->comConfig->modemConfig = *source->comConfig->modemConfig;
      *config_->timing = *source->timing;
    }
    if (runner_ != nullptr) runner_->SetConfigData(config_);
    if (todoList_ != nullptr) todoList_->SetConfigData(config_);
    if (doneList_ != nullptr) doneList_->SetConfigData(config_);
    return kiv::kResultOk;
  });
}

int CKivManager::GetConfigData(ConfigData* target) {
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    if (!CompleteTree(target) || !CompleteTree(config_)) {
      lastError_ = kiv::kErrInvalidArgument;
      return kiv::kResultFailed;
    }
    if (target == config_) return kiv::kResultOk;
    CopyLineValues(target->comConfig, config_->comConfig);
    if (target->comConfig->modem)
      *target->comConfig->modemConfig = *config_->comConfig->modemConfig;
    *target->timing = *config_->timing;
    return kiv::kResultOk;
  });
}

// Hands out the internal tree, not a copy. The manager still owns it and deletes it in its
// destructor, so the caller must neither free it nor keep it longer.
int CKivManager::GetPointerToConfigData(ConfigData** out) {
  if (out == nullptr) {
    lastError_ = kiv::kErrInvalidArgument;
    return kiv::kResultFailed;
  }
  *out = config_;
  return kiv::kResultOk;
}

// Spreads a total waiting time over polls, using the modem or the direct answer timeout according
// to the modem flag. A total of -1 changes no value and just passes the current ones on again.
int CKivManager::SetTimeout(int total) {
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    if (!CompleteTree(config_)) {
      lastError_ = kiv::kErrInvalidArgument;
      return kiv::kResultFailed;
    }
    TimingData* timing = config_->timing;
    const bool modem = config_->comConfig->modem;
    int32_t modemResponse = timing->modemResponseTimeout;
    int32_t response = timing->responseTimeout;
    int32_t count = timing->maxPollTimeouts;
    if (total != -1) {
      const uint32_t wanted = static_cast<uint32_t>(total);
      const uint32_t selected = static_cast<uint32_t>(modem ? modemResponse : response);
      // A total shorter than one answer timeout shortens that timeout: with 500 selected, a total
      // of 200 replaces it and the count stays.
      if (wanted < selected) {
        (modem ? modemResponse : response) = total;
      } else if (selected != 0) {
        // With a poll answer timeout of 0 there is nothing to divide by: the
        // count stays as it is.
        const uint32_t polls = wanted / selected - 1;
        // With 500 selected, a total of 3000 gives 3000 / 500 - 1 = 5 polls. A count of 3 rises to
        // 5, while a count of 8 stays, so this step never lowers it. The subtraction cannot wrap,
        // because wanted is at least selected here.
        if (polls >= static_cast<uint32_t>(count))
          count =
              polls > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(polls);
      }
    }
    if (runner_ != nullptr) runner_->SetTimeout(modemResponse, response, count);
    if (todoList_ != nullptr) todoList_->SetTimeout(modemResponse, response, count);
    if (doneList_ != nullptr) doneList_->SetTimeout(modemResponse, response, count);
    // The timing record is written directly only when there is no runner or list to take the
    // values.
    if (runner_ == nullptr && todoList_ == nullptr && doneList_ == nullptr) {
      timing->modemResponseTimeout = modemResponse;
      timing->responseTimeout = response;
      timing->maxPollTimeouts = count;
    }
    return kiv::kResultOk;
  });
}

// Accepts 0 and 1; a refused type leaves the previous one in force.
int CKivManager::SetDownloadType(unsigned char type) {
  if (type > 1) {
    lastError_ = kiv::kErrDownloadType;
    return kiv::kResultFailed;
  }
  downloadType_ = type;
  return kiv::kResultOk;
}

// A successful call need not reset this value: SetDownloadType, for one, leaves an earlier error
// standing. Read it after a failure.
uint32_t CKivManager::GetLastKivError() {
  return lastError_;
}

int CKivManager::GetFileProgress() {
  return config_ != nullptr ? config_->fileProgress.load() : 0;
}

int CKivManager::TerminateJob() {
  // A line reset's re-dial inside the waiting call gives up too.
  if (resetting_) abandonReset_ = true;
  if (runner_ != nullptr) {
    runner_->TerminateActiveJob();
  } else if (config_ != nullptr) {
    config_->terminateFlag = 1;
  }
  // A line reset after the job may be connecting to a network port.
  if (openCancel_ != nullptr) openCancel_->Cancel();
  return kiv::kResultOk;
}

// The destructor does not delete the sink, so it remains the caller's to free.
void CKivManager::SetMessageSink(CKivMessageSink* sink) {
  messageSink_ = sink;
}

// Passes on the runner's own result, or 1 when there is no runner.
int CKivManager::StartJobs() {
  return runner_ != nullptr ? runner_->ResumeRunner() : 1;
}

int CKivManager::StopJobs() {
  return runner_ != nullptr ? runner_->SuspendRunner() : 1;
}

// Needs no manager object, since it reaches the event by name. Its handle is closed only after the
// signal is set, and the manager's own handle stays open.
extern "C" void KivAbandonModemDial(void) {
  try {
    kiv::platform::Event* event = kiv::platform::CreateNamedEvent("KivManager_TimeoutEvent", false);
    if (event == nullptr) return;
    kiv::platform::SetEvent(event);
    kiv::platform::CloseEvent(event);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to report to a caller that cannot act
  }
}
