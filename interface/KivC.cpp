// The C interface: a handle around one CKivManager, records converted field by
// field, and an exception boundary in every function. This file: the library
// calls, the handle's lifecycle, configuration and status; KivCLine.cpp,
// KivCJobs.cpp, KivCFiles.cpp and KivCHmi.cpp hold the rest, beside the C++
// manager's files of the same concern.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "KivCInternal.h"
#include "KivManager.h"
#include "SerialPort.h"
#include "SystemError.h"
#include "kiv_c.h"

static_assert(KIV_MODEM_TEXT_SIZE == ModemConfigData::kTextSize, "one size of the modem texts");

using namespace kiv::capi;  // NOLINT(google-build-using-namespace): the file's own helpers

namespace kiv::capi {

// Stands in for an empty host buffer: the C++ records take null as unset.
uint8_t gEmpty[1] = {0};

thread_local HandleCall* HandleCall::tTop = nullptr;

namespace {

// The refusal NoteRefusal kept for the calling thread.
struct Refusal {
  const kiv_manager* handle = nullptr;
  uint64_t serial = 0;
  uint32_t code = 0;
};
thread_local Refusal tRefusal;

std::atomic<uint64_t> gNextSerial{1};

}  // namespace

void NoteRefusal(const kiv_manager* handle, uint64_t serial, uint32_t code) {
  tRefusal = Refusal{handle, serial, code};
}

uint32_t RefusalOf(const kiv_manager* handle) {
  return tRefusal.handle == handle && tRefusal.serial == handle->serial ? tRefusal.code : 0;
}

void ForgetRefusal(const kiv_manager* handle) {
  if (tRefusal.handle == handle) tRefusal = Refusal{};
}

// Takes a null handle as well: the call then fails with nothing recorded, and kiv_last_error on a
// null handle gives the same code. No done event is sent, because no job was started.
int32_t Invalid(kiv_manager* handle) {
  if (handle != nullptr) {
    handle->lastError = kiv::kErrInvalidArgument;
    handle->stationErrorClass = 0;
    handle->stationErrorCode = 0;
    handle->transferRunning = false;
  }
  return kiv::kResultFailed;
}

uint32_t Packed(int32_t result, uint32_t code) {
  return (static_cast<uint32_t>(result) << 16) | (code & 0xFFFFu);
}

uint32_t InvalidPacked(kiv_manager* handle) {
  Invalid(handle);
  return Packed(kiv::kResultFailed, kiv::kErrInvalidArgument);
}

uint32_t CodeOfException() {
  try {
    // Rethrows the exception being handled so that it can be sorted by type. With no exception in
    // flight this would terminate the process, so the function may be called only from within a
    // catch block.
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
    // The exception skipped the Finish method that would have cleared this; left set, later jobs
    // would report a stale progress figure. No done event is sent on this path.
    handle->transferRunning = false;
    handle->lastError = code;
  }
  return code;
}

}  // namespace kiv::capi

kiv_manager::kiv_manager() : serial(gNextSerial.fetch_add(1)) {
  manager.SetMessageSink(&sink);
}

bool KivCallbackSink::OnWaitPass() {
  return owner_->OnWaitPass();
}

void KivCallbackSink::HandleMessage(const KivHostMessage& message) {
  // The check is repeated here rather than relying on an earlier HasMessageHandler, because a
  // callback can change the handler in between.
  kiv_message_handler_t handler = owner_->messageHandler;
  if (handler == nullptr) return;
  kiv_host_message_t out;
  // The window and both parameters are widened to 64 bits, so the C record has the same field
  // sizes in 32-bit and 64-bit builds. w_param stays unsigned and l_param signed.
  out.window = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(message.window));
  out.w_param = static_cast<uint64_t>(message.wParam);
  out.l_param = static_cast<int64_t>(message.lParam);
  out.message = message.message;
  out.time = message.time;
  out.x = message.x;
  out.y = message.y;
  // The record lives on this stack frame, so the handler must copy what it wants to keep.
  handler(owner_->messageUser, &out);
}

namespace {

void TimingToC(const TimingData& from, kiv_timing_t* to) {
#define KIV_TIMING_TO_C(member, cName) to->cName = from.member;
  KIV_TIMING_VALUES(KIV_TIMING_TO_C)
#undef KIV_TIMING_TO_C
}

void TimingFromC(const kiv_timing_t& from, TimingData* to) {
#define KIV_TIMING_FROM_C(member, cName) to->member = from.cName;
  KIV_TIMING_VALUES(KIV_TIMING_FROM_C)
#undef KIV_TIMING_FROM_C
}

void ModemToC(const ModemConfigData& from, kiv_modem_t* to) {
  to->link_mode = from.linkMode;
  kiv::CopyModemText(to->init_command, from.initCommand);
  kiv::CopyModemText(to->dial_command, from.dialCommand);
  kiv::CopyModemText(to->hangup_command, from.hangupCommand);
  kiv::CopyModemText(to->escape_sequence, from.escapeSequence);
  kiv::CopyModemText(to->connect_response, from.connectResponse);
  kiv::CopyModemText(to->ok_response, from.okResponse);
  kiv::CopyModemText(to->no_carrier_response, from.noCarrierResponse);
  kiv::CopyModemText(to->spare_text, from.spareText);
}

void ModemFromC(const kiv_modem_t& from, ModemConfigData* to) {
  to->linkMode = from.link_mode;
  kiv::CopyModemText(to->initCommand, from.init_command);
  kiv::CopyModemText(to->dialCommand, from.dial_command);
  kiv::CopyModemText(to->hangupCommand, from.hangup_command);
  kiv::CopyModemText(to->escapeSequence, from.escape_sequence);
  kiv::CopyModemText(to->connectResponse, from.connect_response);
  kiv::CopyModemText(to->okResponse, from.ok_response);
  kiv::CopyModemText(to->noCarrierResponse, from.no_carrier_response);
  kiv::CopyModemText(to->spareText, from.spare_text);
}

void ConfigToC(const ConfigData& from, kiv_config_t* to) {
  // Clears padding and any field not assigned below, so the host never receives leftover stack
  // content. The nested records of the source are dereferenced without a check and must exist.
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

// Fills a record that already has its nested timing, port and modem records. Fields with no
// counterpart in the C record, such as terminateFlag and fileProgress, keep the value they had.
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

// The host's frame trace and notice handler, process-wide like the library's
// own: the library calls a trampoline, which calls the host's function in the
// host's calling convention. Each is called under its lock, so that once a
// host's set call has returned, the previous function is no longer running
// or called; the locks are re-entrant, so that a handler may install another.
std::recursive_mutex gFrameTraceGuard;
kiv_frame_trace_t gFrameTrace = nullptr;
void* gFrameTraceUser = nullptr;
std::recursive_mutex gNoticeGuard;
kiv_notice_handler_t gNoticeHandler = nullptr;
void* gNoticeUser = nullptr;

void FrameTraceTrampoline(void*, int fromMaster, const uint8_t* bytes, uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(gFrameTraceGuard);
  if (gFrameTrace != nullptr) gFrameTrace(gFrameTraceUser, fromMaster, bytes, count);
}

void NoticeTrampoline(void*, const char* caption, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(gNoticeGuard);
  if (gNoticeHandler != nullptr) gNoticeHandler(gNoticeUser, caption, text);
}

}  // namespace

// --- Library -------------------------------------------------------------------

const char* KIV_CALL kiv_version(void) {
  return KIV_VERSION_STRING;
}

// The texts are string literals: they are never null, need no release and stay valid for the life
// of the process.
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
    return kiv_system_error_text(code);
  } catch (...) {
    return "unknown code";
  }
}

const char* KIV_CALL kiv_system_error_text(uint32_t code) {
  try {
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
  // System codes have no name here. An empty string is returned instead of null, so a C host can
  // print the result directly.
  return name != nullptr ? name : "";
}

void KIV_CALL kiv_free(void* buffer) {
  // Matches the new[] behind the buffer that kiv_upload hands out; memory from malloc must not
  // come here. Null is accepted and does nothing.
  delete[] static_cast<uint8_t*>(buffer);
}

int32_t KIV_CALL kiv_map_com_port(int32_t port_number, const char* device_path) {
  // The mapping belongs to no handle, so a failure shows only in the return value and
  // kiv_last_error does not change.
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

void KIV_CALL kiv_set_frame_trace(kiv_frame_trace_t trace, void* user) {
  {
    std::lock_guard<std::recursive_mutex> lock(gFrameTraceGuard);
    gFrameTrace = trace;
    gFrameTraceUser = trace != nullptr ? user : nullptr;
  }
  KivSetFrameTrace(trace != nullptr ? &FrameTraceTrampoline : nullptr, nullptr);
}

void KIV_CALL kiv_set_notice_handler(kiv_notice_handler_t handler, void* user) {
  {
    std::lock_guard<std::recursive_mutex> lock(gNoticeGuard);
    gNoticeHandler = handler;
    gNoticeUser = handler != nullptr ? user : nullptr;
  }
  KivSetNoticeHandler(handler != nullptr ? &NoticeTrampoline : nullptr, nullptr);
}

int32_t KIV_CALL kiv_default_config(kiv_config_t* config) {
  return Boundary(nullptr, [&]() -> int32_t {
    if (config == nullptr) return kiv::kResultFailed;
    // The defaults come from the constructor of ConfigData, so the C interface has no list of its
    // own to keep up to date.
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
  if (manager == nullptr) return;
  try {
    {
      std::unique_lock<std::mutex> lock(manager->gate);
      // From inside one of the handle's own calls (its callback, its message
      // handler) the call would wait for itself: refused, the handle stays.
      if (HandleCall::Inside(manager)) {
        NoteRefusal(manager, manager->serial, kiv::kErrCallWaiting);
        return;
      }
      manager->destroying = true;
      // A call on another thread is let go first: a running job is ended
      // (asked again each pass, since the worker drops a request made before
      // the job starts), and the call returns through its own exit.
      while (manager->callsInside > 0) {
        manager->manager.TerminateJob();
        manager->gateLeft.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    delete manager;
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to report to a host that let go
  }
}

int32_t KIV_CALL kiv_get_config(kiv_manager_t* manager, kiv_config_t* config) {
  return PlainCall(manager, [&]() -> int32_t {
    if (manager == nullptr || config == nullptr) return Invalid(manager);
    const ConfigData* live = manager->Live();
    if (live == nullptr) return Invalid(manager);
    ConfigToC(*live, config);
    return manager->FinishPlain(kiv::kResultOk);
  });
}

int32_t KIV_CALL kiv_set_config(kiv_manager_t* manager, const kiv_config_t* config) {
  return PlainCall(manager, [&]() -> int32_t {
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
  return PlainCall(manager, [&]() -> int32_t {
    if (manager == nullptr || timing == nullptr) return Invalid(manager);
    ConfigData* live = manager->Live();
    if (live == nullptr) return Invalid(manager);
    TimingFromC(*timing, live->timing);
    return manager->FinishPlain(kiv::kResultOk);
  });
}

int32_t KIV_CALL kiv_set_timeout(kiv_manager_t* manager, int32_t total) {
  return PlainCall(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    return manager->FinishPlain(manager->manager.SetTimeout(total));
  });
}

int32_t KIV_CALL kiv_set_download_type(kiv_manager_t* manager, int32_t type) {
  return PlainCall(manager, [&]() -> int32_t {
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
  if (manager == nullptr) return kiv::kErrInvalidArgument;
  const uint32_t refused = RefusalOf(manager);
  return refused != 0 ? refused : manager->lastError.load();
}

uint32_t KIV_CALL kiv_open_error(const kiv_manager_t* manager) {
  return manager != nullptr ? manager->manager.GetOpenError() : 0;
}

int32_t KIV_CALL kiv_station_error(const kiv_manager_t* manager, uint8_t* error_class,
                                   uint8_t* error_code) {
  if (manager == nullptr) return kiv::kResultFailed;
  // Either pointer may be null when the host wants only one of the bytes. Both are 0 unless the
  // last job was refused.
  if (error_class != nullptr) *error_class = manager->stationErrorClass;
  if (error_code != nullptr) *error_code = manager->stationErrorCode;
  return kiv::kResultOk;
}

int32_t KIV_CALL kiv_file_progress(kiv_manager_t* manager) {
  // Asks the manager directly, without regard to transferRunning, so the figure can be read after
  // the transfer has ended; the next BeginTransfer sets it to 0.
  return manager != nullptr ? manager->manager.GetFileProgress() : 0;
}

int32_t KIV_CALL kiv_terminate(kiv_manager_t* manager) {
  if (manager == nullptr) return kiv::kResultFailed;
  // Writes no field of the handle, neither lastError nor terminateAsked, so the state of a job
  // call in progress is not disturbed. The request is the manager's to act on.
  return manager->manager.TerminateJob();
}

int32_t KIV_CALL kiv_set_callback(kiv_manager_t* manager, kiv_callback_t callback, void* user) {
  if (manager == nullptr) return Invalid(manager);
  // A null callback switches the events off. The user pointer is passed back as given and must
  // stay valid as long as the callback is set.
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
