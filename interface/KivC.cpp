// The C interface: a handle around one CKivManager, records converted field by
// field, and an exception boundary in every function.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "KivManager.h"
#include "SerialPort.h"
#include "SystemError.h"
#include "kiv_c.h"

namespace {

constexpr uint8_t kUnset8 = 0xFF;
// Lengths that fit a uint8_t field without reading as "unset".
constexpr size_t kByteFieldLimit = 254;

// Stands in for an empty host buffer: the C++ records take null as unset.
uint8_t gEmpty[1] = {0};

uint32_t PackedClass(uint32_t word) {
  return word >> 16;
}

}  // namespace

// Each pass of a waiting job call first asks the sink whether it takes
// messages, on the waiting thread, whether or not a message is pending (on
// Windows there is none unless the host has a window). That question is the
// pass's hook for the progress callback; the messages themselves go to the
// host's message handler.
class KivCallbackSink : public CKivMessageSink {
 public:
  explicit KivCallbackSink(kiv_manager* owner) : owner_(owner) {}
  bool HasMessageHandler() const override;
  void HandleMessage(const KivHostMessage& message) override;

 private:
  kiv_manager* owner_;
};

struct kiv_manager {
  CKivManager manager;
  KivCallbackSink sink{this};
  kiv_callback_t callback = nullptr;
  void* callbackUser = nullptr;
  kiv_message_handler_t messageHandler = nullptr;
  void* messageUser = nullptr;
  bool transferRunning = false;
  bool terminateAsked = false;  // the callback asked to end this call's job
  uint32_t lastError = 0;
  uint8_t stationErrorClass = 0;
  uint8_t stationErrorCode = 0;

  kiv_manager() { manager.SetMessageSink(&sink); }
  ~kiv_manager() { manager.SetMessageSink(nullptr); }
  kiv_manager(const kiv_manager&) = delete;
  kiv_manager& operator=(const kiv_manager&) = delete;

  ConfigData* Live() {
    ConfigData* config = nullptr;
    manager.GetPointerToConfigData(&config);
    return config;
  }

  void Done(int32_t result) {
    DropLeftoverTerminate();
    if (callback != nullptr) callback(callbackUser, KIV_EVENT_DONE, result);
  }

  // The callback may ask to terminate once more after the job has ended but
  // before its call saw that; the request was for that job, so it must not
  // end the next one.
  void DropLeftoverTerminate() {
    if (!terminateAsked) return;
    terminateAsked = false;
    if (ConfigData* config = Live()) config->terminateFlag = 0;
  }

  // The outcome of a call that ran a JobData: the record's code, or the
  // manager's when the call was refused before the job ran.
  int32_t Finish(int result, const JobData& job) {
    transferRunning = false;
    stationErrorClass = result == kiv::kResultRefused ? job.errorClass : 0;
    stationErrorCode = result == kiv::kResultRefused ? job.errorCode : 0;
    if (result == kiv::kResultOk || result == kiv::kResultRefused)
      lastError = 0;
    else
      lastError = job.status != 0 ? job.status : manager.GetLastKivError();
    Done(result);
    return result;
  }

  // The outcome of a call without a record of its own.
  int32_t FinishPlain(int result) {
    DropLeftoverTerminate();
    lastError = result == kiv::kResultOk ? 0 : manager.GetLastKivError();
    return result;
  }

  // The outcome of an HMI call: the packed word, or a bare result class.
  uint32_t FinishPacked(uint32_t word) {
    transferRunning = false;
    const uint32_t resultClass = PackedClass(word) != 0 ? PackedClass(word) : word;
    stationErrorClass = 0;
    stationErrorCode = 0;
    if (word == 0) {
      lastError = 0;
    } else if (PackedClass(word) == 0) {
      lastError = manager.GetLastKivError();
    } else if (resultClass == kiv::kResultRefused) {
      lastError = 0;
      stationErrorClass = static_cast<uint8_t>(word >> 8);
      stationErrorCode = static_cast<uint8_t>(word);
    } else {
      lastError = word & 0xFFFFu;
    }
    Done(static_cast<int32_t>(resultClass));
    return word;
  }

  void BeginTransfer() {
    if (ConfigData* config = Live()) config->fileProgress = 0;
    transferRunning = true;
  }
};

bool KivCallbackSink::HasMessageHandler() const {
  if (owner_->callback != nullptr) {
    const int32_t progress = owner_->transferRunning ? owner_->manager.GetFileProgress() : 0;
    if (owner_->callback(owner_->callbackUser, KIV_EVENT_PROGRESS, progress) != 0) {
      owner_->terminateAsked = true;
      owner_->manager.TerminateJob();
    }
  }
  return owner_->messageHandler != nullptr;
}

void KivCallbackSink::HandleMessage(const KivHostMessage& message) {
  kiv_message_handler_t handler = owner_->messageHandler;
  if (handler == nullptr) return;
  kiv_host_message_t out;
  out.window = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(message.window));
  out.w_param = static_cast<uint64_t>(message.wParam);
  out.l_param = static_cast<int64_t>(message.lParam);
  out.message = message.message;
  out.time = message.time;
  out.x = message.x;
  out.y = message.y;
  handler(owner_->messageUser, &out);
}

namespace {

int32_t Invalid(kiv_manager* handle) {
  if (handle != nullptr) {
    handle->lastError = kiv::kErrInvalidArgument;
    handle->stationErrorClass = 0;
    handle->stationErrorCode = 0;
    handle->transferRunning = false;
  }
  return kiv::kResultFailed;
}

uint32_t InvalidPacked(kiv_manager* handle) {
  Invalid(handle);
  return (static_cast<uint32_t>(kiv::kResultFailed) << 16) | kiv::kErrInvalidArgument;
}

uint32_t CodeOfException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kiv::kErrAllocation;
  } catch (...) {
    return kiv::kErrException;
  }
}

// Inside a catch block: the exception's code, kept as the handle's last error.
uint32_t NoteException(kiv_manager* handle) {
  const uint32_t code = CodeOfException();
  if (handle != nullptr) {
    handle->transferRunning = false;
    handle->lastError = code;
  }
  return code;
}

// Runs body; an escaping exception becomes result class 1 with its code.
template <typename Body>
int32_t Boundary(kiv_manager* handle, Body&& body) {
  try {
    return body();
  } catch (...) {
    NoteException(handle);
  }
  return kiv::kResultFailed;
}

// The same for the HMI calls: the packed word (1, code).
template <typename Body>
uint32_t PackedBoundary(kiv_manager* handle, Body&& body) {
  try {
    return body();
  } catch (...) {
    return (static_cast<uint32_t>(kiv::kResultFailed) << 16) | NoteException(handle);
  }
}

void CopyText(char* target, const char* source) {
  const size_t length = strnlen(source, KIV_MODEM_TEXT_SIZE - 1);
  std::memset(target, 0, KIV_MODEM_TEXT_SIZE);
  std::memcpy(target, source, length);
}

// The timing values in the order of both records.
template <typename From, typename To>
void CopyTiming(const From& from, To& to) {
  to.idle_sleep = from.idleSleep;
  to.lock_timeout = from.lockTimeout;
  to.ack_timeout = from.ackTimeout;
  to.response_timeout = from.responseTimeout;
  to.poll_interval = from.pollInterval;
  to.max_polls = from.maxPolls;
  to.max_poll_timeouts = from.maxPollTimeouts;
  to.max_request_repeats = from.maxRequestRepeats;
  to.max_response_repeats = from.maxResponseRepeats;
  to.body_timeout = from.bodyTimeout;
  to.spare_timeout = from.spareTimeout;
  to.send_timeout = from.sendTimeout;
  to.status_timeout = from.statusTimeout;
  to.max_status_timeouts = from.maxStatusTimeouts;
  to.modem_status_timeout = from.modemStatusTimeout;
  to.modem_response_timeout = from.modemResponseTimeout;
  to.modem_poll_interval = from.modemPollInterval;
  to.modem_connect_timeout = from.modemConnectTimeout;
  to.modem_hangup_timeout = from.modemHangupTimeout;
}

void TimingToC(const TimingData& from, kiv_timing_t* to) {
  CopyTiming(from, *to);
}

void TimingFromC(const kiv_timing_t& from, TimingData* to) {
  to->idleSleep = from.idle_sleep;
  to->lockTimeout = from.lock_timeout;
  to->ackTimeout = from.ack_timeout;
  to->responseTimeout = from.response_timeout;
  to->pollInterval = from.poll_interval;
  to->maxPolls = from.max_polls;
  to->maxPollTimeouts = from.max_poll_timeouts;
  to->maxRequestRepeats = from.max_request_repeats;
  to->maxResponseRepeats = from.max_response_repeats;
  to->bodyTimeout = from.body_timeout;
  to->spareTimeout = from.spare_timeout;
  to->sendTimeout = from.send_timeout;
  to->statusTimeout = from.status_timeout;
  to->maxStatusTimeouts = from.max_status_timeouts;
  to->modemStatusTimeout = from.modem_status_timeout;
  to->modemResponseTimeout = from.modem_response_timeout;
  to->modemPollInterval = from.modem_poll_interval;
  to->modemConnectTimeout = from.modem_connect_timeout;
  to->modemHangupTimeout = from.modem_hangup_timeout;
}

void ModemToC(const ModemConfigData& from, kiv_modem_t* to) {
  to->link_mode = from.linkMode;
  CopyText(to->init_command, from.initCommand);
  CopyText(to->dial_command, from.dialCommand);
  CopyText(to->hangup_command, from.hangupCommand);
  CopyText(to->escape_sequence, from.escapeSequence);
  CopyText(to->connect_response, from.connectResponse);
  CopyText(to->ok_response, from.okResponse);
  CopyText(to->no_carrier_response, from.noCarrierResponse);
  CopyText(to->spare_text, from.spareText);
}

void ModemFromC(const kiv_modem_t& from, ModemConfigData* to) {
  to->linkMode = from.link_mode;
  CopyText(to->initCommand, from.init_command);
  CopyText(to->dialCommand, from.dial_command);
  CopyText(to->hangupCommand, from.hangup_command);
  CopyText(to->escapeSequence, from.escape_sequence);
  CopyText(to->connectResponse, from.connect_response);
  CopyText(to->okResponse, from.ok_response);
  CopyText(to->noCarrierResponse, from.no_carrier_response);
  CopyText(to->spareText, from.spare_text);
}

void ConfigToC(const ConfigData& from, kiv_config_t* to) {
  std::memset(to, 0, sizeof *to);
  const ComConfigData& com = *from.comConfig;
  to->port_number = com.portNumber;
  to->baud_rate_index = com.baudRateIndex;
  to->stop_bits_index = com.stopBitsIndex;
  to->byte_size_index = com.byteSizeIndex;
  to->parity_index = com.parityIndex;
  to->modem = com.modem ? 1 : 0;
  TimingToC(*from.timing, &to->timing);
  ModemToC(*com.modemConfig, &to->modem_config);
}

void ConfigFromC(const kiv_config_t& from, ConfigData* to) {
  ComConfigData& com = *to->comConfig;
  com.portNumber = from.port_number;
  com.baudRateIndex = from.baud_rate_index;
  com.stopBitsIndex = from.stop_bits_index;
  com.byteSizeIndex = from.byte_size_index;
  com.parityIndex = from.parity_index;
  com.modem = from.modem != 0;
  TimingFromC(from.timing, to->timing);
  ModemFromC(from.modem_config, com.modemConfig);
}

// A block name as a transfer record takes it; false when its length cannot be
// told in the record's length byte. The records are packed, so the caller
// stores the fields by value.
bool BlockName(const char* name, uint8_t** bytes, uint8_t* length) {
  const size_t size = std::strlen(name);
  if (size > kByteFieldLimit) return false;
  *bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
  *length = static_cast<uint8_t>(size);
  return true;
}

int32_t Download(kiv_manager* h, bool targetDriven, uint8_t station, uint8_t master,
                 const char* name, const uint8_t* data, uint32_t length, const uint8_t* lengthText,
                 uint32_t lengthTextLength) {
  return Boundary(h, [&]() -> int32_t {
    if (h == nullptr || name == nullptr || (data == nullptr && length != 0) ||
        (lengthText == nullptr && lengthTextLength != 0) || lengthTextLength > kByteFieldLimit ||
        length == 0xFFFFFFFFu)
      return Invalid(h);
    JobData job(targetDriven ? kJobMMDownload : kJobMSDownload);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Transfer& transfer = job.data.transfer;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    if (!BlockName(name, &nameBytes, &nameLength)) {
      h->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    transfer.blockName = nameBytes;
    transfer.blockNameLength = nameLength;
    transfer.blockData = const_cast<uint8_t*>(data != nullptr ? data : gEmpty);
    transfer.blockDataLength = length;
    transfer.lengthText = const_cast<uint8_t*>(lengthText != nullptr ? lengthText : gEmpty);
    transfer.lengthTextLength = static_cast<uint8_t>(lengthTextLength);
    h->BeginTransfer();
    const int result = targetDriven ? h->manager.MM_Download(&job) : h->manager.MS_Download(&job);
    return h->Finish(result, job);
  });
}

int32_t FileDownload(kiv_manager* h, bool targetDriven, uint8_t station, uint8_t master,
                     const char* name, const char* path, int32_t withLengthText) {
  return Boundary(h, [&]() -> int32_t {
    if (h == nullptr || name == nullptr || path == nullptr) return Invalid(h);
    const bool text = withLengthText != 0;
    JobData job(targetDriven ? (text ? kJobFileMMDownloadText : kJobFileMMDownload)
                             : (text ? kJobFileMSDownloadText : kJobFileMSDownload));
    job.stationAddress = station;
    job.masterAddress = master;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    if (!BlockName(name, &nameBytes, &nameLength)) {
      h->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    job.data.file.blockName = nameBytes;
    job.data.file.blockNameLength = nameLength;
    job.data.file.fileName = const_cast<char*>(path);
    h->BeginTransfer();
    const int result =
        targetDriven ? h->manager.File_MM_Download(&job) : h->manager.File_MS_Download(&job);
    return h->Finish(result, job);
  });
}

int32_t Program(kiv_manager* h, bool start, uint8_t station, uint8_t master, uint8_t* piResult) {
  return Boundary(h, [&]() -> int32_t {
    if (h == nullptr) return Invalid(h);
    JobData job(start ? kJobPiStart : kJobPiStop);
    job.stationAddress = station;
    job.masterAddress = master;
    const int result = start ? h->manager.PiStart(&job) : h->manager.PiStop(&job);
    if (piResult != nullptr) *piResult = job.data.program.piResult;
    return h->Finish(result, job);
  });
}

int32_t BytesRequest(kiv_manager* h, bool de2, uint8_t station, uint8_t master,
                     const uint8_t* parameters, uint32_t parameterLength, const uint8_t* data,
                     uint32_t dataLength, uint8_t* answer, uint32_t answerCapacity,
                     uint32_t* answerLength) {
  return Boundary(h, [&]() -> int32_t {
    if (answerLength != nullptr) *answerLength = 0;
    if (h == nullptr || (parameters == nullptr && parameterLength != 0) ||
        (data == nullptr && dataLength != 0) || (answer == nullptr && answerCapacity != 0) ||
        parameterLength > kByteFieldLimit || dataLength > kByteFieldLimit ||
        parameterLength + dataLength > kByteFieldLimit)
      return Invalid(h);
    std::vector<uint8_t> request(parameterLength + dataLength + 1);
    if (parameterLength != 0) std::memcpy(request.data(), parameters, parameterLength);
    if (dataLength != 0) std::memcpy(request.data() + parameterLength, data, dataLength);
    JobData job(de2 ? kJobDE2 : kJobUniversal);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Bytes& bytes = job.data.bytes;
    bytes.requestBytes = request.data();
    bytes.requestByteCount = static_cast<uint8_t>(parameterLength + dataLength);
    // The leading 0x00 a DE2 request carries counts among its parameters.
    bytes.parameterLength = static_cast<uint16_t>(parameterLength + (de2 ? 1 : 0));
    bytes.dataLength = static_cast<uint16_t>(dataLength);
    const int result = de2 ? h->manager.DE2Function(&job) : h->manager.UniversalService(&job);
    if (bytes.answerBytes != nullptr) {
      if (answer != nullptr)
        std::memcpy(answer, bytes.answerBytes,
                    std::min<uint32_t>(answerCapacity, bytes.answerByteCount));
      if (answerLength != nullptr) *answerLength = bytes.answerByteCount;
    }
    bytes.requestBytes = nullptr;
    return h->Finish(result, job);
  });
}

}  // namespace

// --- Library -------------------------------------------------------------------

const char* KIV_CALL kiv_version(void) {
  return KIV_VERSION_STRING;
}

const char* KIV_CALL kiv_result_text(int32_t result) {
  switch (result) {
    case kiv::kResultOk: return "success";
    case kiv::kResultFailed: return "the job failed; the detailed code tells why";
    case kiv::kResultSystem: return "a platform call failed; the detailed code is the system's";
    case kiv::kResultTimeout: return "a frame did not arrive in time, or its start was malformed";
    case kiv::kResultRefused: return "the station refused; its error class and error code tell why";
    case kiv::kResultBodyTimeout: return "the rest of an answer did not arrive in time";
    case kiv::kResultShortAck: return "a poll was answered with the short acknowledgement";
    case kiv::kResultNoAnswer: return "a poll or link-status exchange got no byte at all";
    case kiv::kResultTerminated: return "the job was terminated on request";
    case kiv::kResultModemAbandoned: return "the modem dialogue was abandoned";
    default: return "unknown result class";
  }
}

const char* KIV_CALL kiv_error_text(uint32_t code) {
  try {
    if (code == kiv::kErrNone) return "no error";
    if (const char* text = kiv::KivErrorText(code)) return text;
    // The system's text, kept per thread until the next call.
    thread_local char systemText[256];
    const std::string text = kiv::platform::SystemErrorText(code);
    if (text.empty()) return "unknown code";
    const size_t length = std::min(text.size(), sizeof systemText - 1);
    std::memcpy(systemText, text.data(), length);
    systemText[length] = '\0';
    return systemText;
  } catch (...) {
    return "unknown code";
  }
}

const char* KIV_CALL kiv_error_name(uint32_t code) {
  const char* name = kiv::KivErrorName(code);
  return name != nullptr ? name : "";
}

void KIV_CALL kiv_free(void* buffer) {
  delete[] static_cast<uint8_t*>(buffer);
}

int32_t KIV_CALL kiv_map_com_port(int32_t port_number, const char* device_path) {
  if (port_number < 0) return kiv::kResultFailed;
  try {
    KivMapComPort(port_number, device_path);
  } catch (...) {
    return kiv::kResultFailed;
  }
  return kiv::kResultOk;
}

void KIV_CALL kiv_abandon_dial(void) {
  KivAbandonModemDial();
}

int32_t KIV_CALL kiv_default_config(kiv_config_t* config) {
  return Boundary(nullptr, [&]() -> int32_t {
    if (config == nullptr) return kiv::kResultFailed;
    const ConfigData defaults;
    ConfigToC(defaults, config);
    return kiv::kResultOk;
  });
}

// --- Manager -------------------------------------------------------------------

int32_t KIV_CALL kiv_create(kiv_manager_t** manager) {
  return kiv_create_ex(manager, 0);
}

int32_t KIV_CALL kiv_create_ex(kiv_manager_t** manager, uint32_t flags) {
  if (manager == nullptr) return kiv::kResultFailed;
  *manager = nullptr;
  if ((flags & ~static_cast<uint32_t>(KIV_CREATE_SHARED)) != 0) return kiv::kResultFailed;
  try {
    auto* created = new kiv_manager();
    // Hosts of this interface drive one line per handle, often several at
    // once: independent unless they ask for the shared wait.
    if (!created->manager.SetIndependent((flags & KIV_CREATE_SHARED) == 0)) {
      delete created;
      return kiv::kResultFailed;
    }
    *manager = created;
  } catch (...) {
    return kiv::kResultFailed;
  }
  return kiv::kResultOk;
}

void KIV_CALL kiv_destroy(kiv_manager_t* manager) {
  try {
    delete manager;
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to report to a host that let go
  }
}

int32_t KIV_CALL kiv_open(kiv_manager_t* manager, const kiv_config_t* config) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    if (config != nullptr) {
      const int32_t set = kiv_set_config(manager, config);
      if (set != kiv::kResultOk) return set;
    }
    return manager->FinishPlain(manager->manager.EstablishConnection());
  });
}

int32_t KIV_CALL kiv_close(kiv_manager_t* manager) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    return manager->FinishPlain(manager->manager.EndConnection());
  });
}

int32_t KIV_CALL kiv_set_com_config(kiv_manager_t* manager, int32_t port_number,
                                    int32_t baud_rate_index, int32_t stop_bits_index,
                                    int32_t byte_size_index, int32_t parity_index, int32_t modem) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    return manager->FinishPlain(manager->manager.SetComConfig(
        port_number, baud_rate_index, stop_bits_index, byte_size_index, parity_index, modem != 0));
  });
}

int32_t KIV_CALL kiv_get_config(kiv_manager_t* manager, kiv_config_t* config) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr || config == nullptr) return Invalid(manager);
    const ConfigData* live = manager->Live();
    if (live == nullptr) return Invalid(manager);
    ConfigToC(*live, config);
    return manager->FinishPlain(kiv::kResultOk);
  });
}

int32_t KIV_CALL kiv_set_config(kiv_manager_t* manager, const kiv_config_t* config) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr || config == nullptr) return Invalid(manager);
    ConfigData source;
    ConfigFromC(*config, &source);
    const int result = manager->manager.SetConfigData(&source);
    // The manager takes the modem record only for a modem line; the C record
    // carries it always, and the line is closed here, so it is kept whole.
    if (result == kiv::kResultOk) {
      if (ConfigData* live = manager->Live())
        ModemFromC(config->modem_config, live->comConfig->modemConfig);
    }
    return manager->FinishPlain(result);
  });
}

int32_t KIV_CALL kiv_set_timing(kiv_manager_t* manager, const kiv_timing_t* timing) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr || timing == nullptr) return Invalid(manager);
    ConfigData* live = manager->Live();
    if (live == nullptr) return Invalid(manager);
    TimingFromC(*timing, live->timing);
    return manager->FinishPlain(kiv::kResultOk);
  });
}

int32_t KIV_CALL kiv_set_timeout(kiv_manager_t* manager, int32_t total) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    return manager->FinishPlain(manager->manager.SetTimeout(total));
  });
}

int32_t KIV_CALL kiv_set_download_type(kiv_manager_t* manager, int32_t type) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    if (type < 0 || type > 1) {
      manager->lastError = kiv::kErrDownloadType;
      return kiv::kResultFailed;
    }
    return manager->FinishPlain(manager->manager.SetDownloadType(static_cast<unsigned char>(type)));
  });
}

// --- Status --------------------------------------------------------------------

uint32_t KIV_CALL kiv_last_error(const kiv_manager_t* manager) {
  return manager != nullptr ? manager->lastError : static_cast<uint32_t>(kiv::kErrInvalidArgument);
}

int32_t KIV_CALL kiv_station_error(const kiv_manager_t* manager, uint8_t* error_class,
                                   uint8_t* error_code) {
  if (manager == nullptr) return kiv::kResultFailed;
  if (error_class != nullptr) *error_class = manager->stationErrorClass;
  if (error_code != nullptr) *error_code = manager->stationErrorCode;
  return kiv::kResultOk;
}

int32_t KIV_CALL kiv_file_progress(kiv_manager_t* manager) {
  return manager != nullptr ? manager->manager.GetFileProgress() : 0;
}

int32_t KIV_CALL kiv_terminate(kiv_manager_t* manager) {
  if (manager == nullptr) return kiv::kResultFailed;
  return manager->manager.TerminateJob();
}

int32_t KIV_CALL kiv_set_callback(kiv_manager_t* manager, kiv_callback_t callback, void* user) {
  if (manager == nullptr) return Invalid(manager);
  manager->callback = callback;
  manager->callbackUser = user;
  return kiv::kResultOk;
}

int32_t KIV_CALL kiv_set_message_handler(kiv_manager_t* manager, kiv_message_handler_t handler,
                                         void* user) {
  if (manager == nullptr) return Invalid(manager);
  manager->messageHandler = handler;
  manager->messageUser = user;
  return kiv::kResultOk;
}

// --- Jobs ----------------------------------------------------------------------

int32_t KIV_CALL kiv_read_vars(kiv_manager_t* manager, uint8_t station, uint8_t master,
                               const kiv_var_item_t* items, uint32_t count,
                               kiv_var_value_t* values) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr || items == nullptr || values == nullptr || count >= 0xFFFFu)
      return Invalid(manager);
    std::memset(values, 0, sizeof(kiv_var_value_t) * count);
    std::vector<KivVarAdrBlock> addresses(count);
    for (uint32_t i = 0; i < count; ++i) {
      addresses[i].itemSpec = items[i].item_spec;
      addresses[i].addressLength = items[i].address_length;
      std::memcpy(addresses[i].address, items[i].address, sizeof addresses[i].address);
    }
    JobData job(kJobReadVar);
    job.stationAddress = station;
    job.masterAddress = master;
    job.data.readVar.varAddresses = addresses.data();
    job.data.readVar.varCount = count;
    const int result = manager->manager.ReadVar(&job);
    const KivVarValueBlock* read = job.data.readVar.varValues;
    if (result == kiv::kResultOk && read != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        values[i].return_code = read[i].returnCode;
        values[i].transport_size = read[i].transportSize;
        values[i].length = read[i].length;
        values[i].byte_count = read[i].data != nullptr ? read[i].byteCount : 0;
        if (values[i].byte_count != 0)
          std::memcpy(values[i].data, read[i].data, values[i].byte_count);
      }
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_write_vars(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                const kiv_var_item_t* items, const kiv_var_value_t* values,
                                uint32_t count, uint8_t* results, uint32_t* result_count) {
  return Boundary(manager, [&]() -> int32_t {
    if (result_count != nullptr) *result_count = 0;
    if (manager == nullptr || items == nullptr || values == nullptr || count >= 0xFFFFu)
      return Invalid(manager);
    std::vector<KivVarAdrBlock> addresses(count);
    std::vector<KivVarValueBlock> blocks(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (values[i].byte_count > 0xFFu) return Invalid(manager);
      addresses[i].itemSpec = items[i].item_spec;
      addresses[i].addressLength = items[i].address_length;
      std::memcpy(addresses[i].address, items[i].address, sizeof addresses[i].address);
      blocks[i].returnCode = values[i].return_code;
      blocks[i].transportSize = values[i].transport_size;
      blocks[i].length = values[i].length;
      blocks[i].data = const_cast<uint8_t*>(values[i].data);
      blocks[i].byteCount = static_cast<uint8_t>(values[i].byte_count);
    }
    JobData job(kJobWriteVar);
    job.stationAddress = station;
    job.masterAddress = master;
    job.data.writeVar.varAddresses = addresses.data();
    job.data.writeVar.varValues = blocks.data();
    job.data.writeVar.varCount = count;
    const int result = manager->manager.WriteVar(&job);
    const uint8_t* answers = job.data.writeVar.writeResults;
    if (answers != nullptr) {
      const uint32_t n = job.data.writeVar.writeResultCount;
      if (results != nullptr) std::memcpy(results, answers, std::min(n, count));
      if (result_count != nullptr) *result_count = n;
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                            const char* name, uint8_t** data, uint32_t* length) {
  return Boundary(manager, [&]() -> int32_t {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    if (manager == nullptr || name == nullptr || data == nullptr || length == nullptr)
      return Invalid(manager);
    JobData job(kJobUpload);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Transfer& transfer = job.data.transfer;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    if (!BlockName(name, &nameBytes, &nameLength)) {
      manager->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    transfer.blockName = nameBytes;
    transfer.blockNameLength = nameLength;
    manager->BeginTransfer();
    int result = manager->manager.Upload(&job);
    if (result == kiv::kResultOk && transfer.blockDataLength == 0xFFFFFFFFu) {
      job.status = kiv::kErrNoBlock;
      result = kiv::kResultFailed;
    }
    if (result == kiv::kResultOk) {
      // The record's buffer was allocated with new[], as kiv_free releases it.
      uint8_t* bytes = transfer.blockData != nullptr ? transfer.blockData : new uint8_t[1];
      transfer.blockData = nullptr;
      *data = bytes;
      *length = transfer.blockDataLength;
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_download_target(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                     const char* name, const uint8_t* data, uint32_t length,
                                     const uint8_t* length_text, uint32_t length_text_length) {
  return Download(manager, true, station, master, name, data, length, length_text,
                  length_text_length);
}

int32_t KIV_CALL kiv_download_master(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                     const char* name, const uint8_t* data, uint32_t length,
                                     const uint8_t* length_text, uint32_t length_text_length) {
  return Download(manager, false, station, master, name, data, length, length_text,
                  length_text_length);
}

int32_t KIV_CALL kiv_file_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                 const char* name, const char* path) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr || name == nullptr || path == nullptr) return Invalid(manager);
    JobData job(kJobFileUpload);
    job.stationAddress = station;
    job.masterAddress = master;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    if (!BlockName(name, &nameBytes, &nameLength)) {
      manager->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    job.data.file.blockName = nameBytes;
    job.data.file.blockNameLength = nameLength;
    job.data.file.fileName = const_cast<char*>(path);
    manager->BeginTransfer();
    return manager->Finish(manager->manager.File_Upload(&job), job);
  });
}

int32_t KIV_CALL kiv_file_download_target(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          const char* name, const char* path,
                                          int32_t with_length_text) {
  return FileDownload(manager, true, station, master, name, path, with_length_text);
}

int32_t KIV_CALL kiv_file_download_master(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          const char* name, const char* path,
                                          int32_t with_length_text) {
  return FileDownload(manager, false, station, master, name, path, with_length_text);
}

int32_t KIV_CALL kiv_start(kiv_manager_t* manager, uint8_t station, uint8_t master,
                           uint8_t* pi_result) {
  return Program(manager, true, station, master, pi_result);
}

int32_t KIV_CALL kiv_stop(kiv_manager_t* manager, uint8_t station, uint8_t master,
                          uint8_t* pi_result) {
  return Program(manager, false, station, master, pi_result);
}

int32_t KIV_CALL kiv_universal(kiv_manager_t* manager, uint8_t station, uint8_t master,
                               const uint8_t* parameters, uint32_t parameter_length,
                               const uint8_t* data, uint32_t data_length, uint8_t* answer,
                               uint32_t answer_capacity, uint32_t* answer_length) {
  return BytesRequest(manager, false, station, master, parameters, parameter_length, data,
                      data_length, answer, answer_capacity, answer_length);
}

int32_t KIV_CALL kiv_de2(kiv_manager_t* manager, uint8_t station, uint8_t master,
                         const uint8_t* parameters, uint32_t parameter_length, const uint8_t* data,
                         uint32_t data_length, uint8_t* answer, uint32_t answer_capacity,
                         uint32_t* answer_length) {
  return BytesRequest(manager, true, station, master, parameters, parameter_length, data,
                      data_length, answer, answer_capacity, answer_length);
}

int32_t KIV_CALL kiv_associate(kiv_manager_t* manager, uint8_t station, uint8_t master,
                               kiv_association_t* setup) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr || setup == nullptr) return Invalid(manager);
    JobData job(kJobAssociation);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Association& association = job.data.association;
    association.setupByte = setup->setup_byte;
    association.setupValue1 = setup->value1;
    association.setupValue2 = setup->value2;
    association.setupValue3 = setup->value3;
    const int result = manager->manager.EstablishAssociation(&job);
    if (result == kiv::kResultOk) {
      setup->setup_byte = association.setupByte;
      setup->value1 = association.setupValue1;
      setup->value2 = association.setupValue2;
      setup->value3 = association.setupValue3;
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_fdl_status(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                uint8_t* status) {
  return Boundary(manager, [&]() -> int32_t {
    if (manager == nullptr || status == nullptr) return Invalid(manager);
    JobData job(kJobFdlStatus);
    job.stationAddress = station;
    job.masterAddress = master;
    const int result = manager->manager.FdlStatus(&job);
    *status = job.data.fdl.fdlStatus;
    return manager->Finish(result, job);
  });
}

// --- HMI calls -------------------------------------------------------------------

uint32_t KIV_CALL kiv_hmi_buffer_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                        const char* name, uint8_t** buffer, uint32_t* length) {
  return PackedBoundary(manager, [&]() -> uint32_t {
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    if (manager == nullptr || name == nullptr || buffer == nullptr || length == nullptr)
      return InvalidPacked(manager);
    manager->BeginTransfer();
    return manager->FinishPacked(
        manager->manager.HMI_Buffer_Upload(station, master, buffer, length, name));
  });
}

uint32_t KIV_CALL kiv_hmi_buffer_download(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          const char* name, const uint8_t* buffer,
                                          uint32_t length) {
  return PackedBoundary(manager, [&]() -> uint32_t {
    if (manager == nullptr || name == nullptr || (buffer == nullptr && length != 0))
      return InvalidPacked(manager);
    manager->BeginTransfer();
    return manager->FinishPacked(manager->manager.HMI_Buffer_Download(
        station, master, buffer != nullptr ? buffer : gEmpty, length, name));
  });
}

uint32_t KIV_CALL kiv_hmi_file_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                      const char* name, const char* path) {
  return PackedBoundary(manager, [&]() -> uint32_t {
    if (manager == nullptr || name == nullptr || path == nullptr) return InvalidPacked(manager);
    manager->BeginTransfer();
    return manager->FinishPacked(manager->manager.HMI_File_Upload(station, master, path, name));
  });
}

uint32_t KIV_CALL kiv_hmi_file_download(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                        const char* name, const char* path) {
  return PackedBoundary(manager, [&]() -> uint32_t {
    if (manager == nullptr || name == nullptr || path == nullptr) return InvalidPacked(manager);
    manager->BeginTransfer();
    return manager->FinishPacked(manager->manager.HMI_File_Download(station, master, path, name));
  });
}

uint32_t KIV_CALL kiv_hmi_ping(kiv_manager_t* manager, uint8_t station, uint8_t master) {
  return PackedBoundary(manager, [&]() -> uint32_t {
    if (manager == nullptr) return InvalidPacked(manager);
    return manager->FinishPacked(manager->manager.HMI_Ping(station, master));
  });
}
