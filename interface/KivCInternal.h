// Shared by the C interface's source files (KivC*.cpp): the handle around one
// CKivManager, the gate of the calls inside it, and the boundary every C
// function runs its body in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "KivManager.h"
#include "kiv_c.h"

namespace kiv::capi {

// Lengths that fit a uint8_t field without reading as "unset".
constexpr size_t kByteFieldLimit = 254;

// Stands in for an empty host buffer: the C++ records take null as unset.
extern uint8_t gEmpty[1];

inline uint32_t PackedClass(uint32_t word) {
  return word >> 16;
}

}  // namespace kiv::capi

// The manager calls its sink once per pass of a waiting call, on the waiting
// thread: kiv_manager::OnWaitPass reports progress to the host's callback,
// which may terminate the job, and says whether a message handler takes the
// pending message.
class KivCallbackSink : public CKivMessageSink {
 public:
  explicit KivCallbackSink(kiv_manager* owner) : owner_(owner) {}
  bool OnWaitPass() override;
  void HandleMessage(const KivHostMessage& message) override;

 private:
  kiv_manager* owner_;
};

struct kiv_manager {
  CKivManager manager;
  // Tells this handle from one made later at the same address: a refusal
  // kept for a thread (kiv::capi::NoteRefusal) names its handle by both.
  const uint64_t serial;
  KivCallbackSink sink{this};
  kiv_callback_t callback = nullptr;
  void* callbackUser = nullptr;
  kiv_message_handler_t messageHandler = nullptr;
  void* messageUser = nullptr;
  bool transferRunning = false;
  bool terminateAsked = false;  // the callback asked to end this call's job
  // Written by the call on the handle, read by kiv_last_error and
  // kiv_station_error, which a host may call from another thread.
  std::atomic<uint32_t> lastError{0};
  std::atomic<uint8_t> stationErrorClass{0};
  std::atomic<uint8_t> stationErrorCode{0};

  // The calls inside the handle, so that kiv_destroy on another thread lets
  // them leave before it releases anything, and a second job call is refused
  // while one waits.
  std::mutex gate;
  std::condition_variable gateLeft;
  int callsInside = 0;      // under gate
  bool jobWaiting = false;  // under gate
  bool destroying = false;  // under gate

  kiv_manager();
  ~kiv_manager() { manager.SetMessageSink(nullptr); }
  kiv_manager(const kiv_manager&) = delete;
  kiv_manager& operator=(const kiv_manager&) = delete;

  ConfigData* Live() {
    ConfigData* config = nullptr;
    manager.GetPointerToConfigData(&config);
    return config;
  }

  // One pass of a waiting job call: the progress event to the host's
  // callback, whose non-zero answer terminates the job. True when a message
  // handler takes the pass's message.
  bool OnWaitPass() {
    if (callback != nullptr) {
      const int32_t progress = transferRunning ? manager.GetFileProgress() : 0;
      if (callback(callbackUser, KIV_EVENT_PROGRESS, progress) != 0) {
        terminateAsked = true;
        manager.TerminateJob();
      }
    }
    return messageHandler != nullptr;
  }

  // The callback may ask to terminate once more after the job has ended but
  // before its call saw that; the request was for that job, so it must not
  // end the next one.
  void DropLeftoverTerminate() {
    if (!terminateAsked) return;
    terminateAsked = false;
    if (ConfigData* config = Live()) config->terminateFlag = 0;
  }

  // The start of a job call that was let in: nothing of the call before it
  // stays behind.
  void BeginJobCall() {
    lastError = 0;
    stationErrorClass = 0;
    stationErrorCode = 0;
    transferRunning = false;
  }

  // The one exit of every job call that was let in: KIV_EVENT_DONE with its
  // result class.
  void EndJobCall(int32_t result) {
    transferRunning = false;
    DropLeftoverTerminate();
    if (callback != nullptr) callback(callbackUser, KIV_EVENT_DONE, result);
  }

  // The outcome of a call that ran a JobData: the record's code, or the
  // manager's when the call was refused before the job ran.
  int32_t Finish(int result, const JobData& job) {
    const bool refused = result == kiv::kResultRefused;
    stationErrorClass = refused ? job.errorClass : 0;
    stationErrorCode = refused ? job.errorCode : 0;
    if (result == kiv::kResultOk)
      lastError = 0;
    else if (refused)
      lastError = kiv::kErrStationRefused;
    else
      lastError = job.status != 0 ? job.status : manager.GetLastKivError();
    return result;
  }

  // The outcome of a call without a record of its own.
  int32_t FinishPlain(int result) {
    DropLeftoverTerminate();
    lastError = result == kiv::kResultOk ? 0 : manager.GetLastKivError();
    return result;
  }

  // The outcome of an HMI call: the packed word.
  uint32_t FinishPacked(uint32_t word) {
    const uint32_t resultClass = kiv::capi::PackedClass(word);
    stationErrorClass = 0;
    stationErrorCode = 0;
    if (word == 0) {
      lastError = 0;
    } else if (resultClass == kiv::kResultRefused) {
      lastError = kiv::kErrStationRefused;
      stationErrorClass = static_cast<uint8_t>(word >> 8);
      stationErrorCode = static_cast<uint8_t>(word);
    } else {
      lastError = word & 0xFFFFu;
    }
    return word;
  }

  void BeginTransfer() {
    if (ConfigData* config = Live()) config->fileProgress = 0;
    transferRunning = true;
  }
};

namespace kiv::capi {

// A refused call changes nothing of its handle (kiv_destroy may be releasing
// it, and the last error belongs to the call that waits): its code is kept
// for the calling thread, where kiv_last_error finds it until that thread's
// next call of the handle is let in or, from inside a call of the handle
// (its callback), until that call returns. handle is only compared, never
// read.
void NoteRefusal(const kiv_manager* handle, uint64_t serial, uint32_t code);
// The code NoteRefusal kept for handle on the calling thread; 0 when none.
uint32_t RefusalOf(const kiv_manager* handle);
// Drops what NoteRefusal kept for handle on the calling thread.
void ForgetRefusal(const kiv_manager* handle);

// One call inside a handle, from its start to its return. Job calls are let in
// one at a time; no call is let in once kiv_destroy has begun. The calls of a
// thread form a chain, so that kiv_destroy can tell a call from inside one of
// the handle's own calls (a callback, a handler) on the same thread.
class HandleCall {
 public:
  HandleCall(kiv_manager* handle, bool job) : handle_(handle), job_(job), previous_(tTop) {
    {
      std::lock_guard<std::mutex> lock(handle_->gate);
      refused_ = handle_->destroying || (job_ && handle_->jobWaiting);
      if (refused_) {
        // Read under the lock: once it is left, kiv_destroy may release it.
        serial_ = handle_->serial;
        return;
      }
      ++handle_->callsInside;
      if (job_) handle_->jobWaiting = true;
      tTop = this;
    }
    ForgetRefusal(handle_);
  }
  ~HandleCall() {
    if (refused_) return;
    tTop = previous_;
    ForgetRefusal(handle_);
    // Notified under the lock: once kiv_destroy sees no call inside, this
    // thread no longer touches the handle.
    std::lock_guard<std::mutex> lock(handle_->gate);
    --handle_->callsInside;
    if (job_) handle_->jobWaiting = false;
    handle_->gateLeft.notify_all();
  }
  HandleCall(const HandleCall&) = delete;
  HandleCall& operator=(const HandleCall&) = delete;

  bool Refused() const { return refused_; }
  // A refused call: keeps code for the calling thread (NoteRefusal).
  void NoteRefused(uint32_t code) const { NoteRefusal(handle_, serial_, code); }

  // True when the calling thread is inside a call of handle.
  static bool Inside(const kiv_manager* handle) {
    for (const HandleCall* call = tTop; call != nullptr; call = call->previous_)
      if (call->handle_ == handle) return true;
    return false;
  }

 private:
  static thread_local HandleCall* tTop;
  kiv_manager* handle_;
  bool job_;
  bool refused_ = false;
  uint64_t serial_ = 0;  // of a refused call's handle
  HandleCall* previous_;
};

// The refusal of a null handle or a missing argument: result class 1 with
// kErrInvalidArgument in the handle.
int32_t Invalid(kiv_manager* handle);

uint32_t Packed(int32_t result, uint32_t code);

uint32_t InvalidPacked(kiv_manager* handle);

// Inside a catch block: the exception's code, kept as the handle's last error.
uint32_t NoteException(kiv_manager* handle);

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

// A call of a handle that is not a job call (open, close, configuration):
// refused only once kiv_destroy has begun.
template <typename Body>
int32_t PlainCall(kiv_manager* handle, Body&& body) {
  if (handle == nullptr) return Invalid(handle);
  const HandleCall call(handle, false);
  if (call.Refused()) {
    call.NoteRefused(kiv::kErrCallWaiting);
    return kiv::kResultFailed;
  }
  return Boundary(handle, body);
}

// A job call: refused while another job call of the handle waits (from a
// second thread, or from that call's callback), with KIV_ERR_CALL_WAITING and
// no event, since the callback belongs to the call that waits. A call let in
// sends KIV_EVENT_DONE with its result class exactly once, from here, however
// its body ends: a refusal of its own, a job's result or an exception.
// resultOf tells the result class of the body's return value.
template <typename Result, typename Body, typename ResultOf, typename OnException>
Result JobCallOf(kiv_manager* handle, Body&& body, ResultOf resultOf, OnException onException) {
  if (handle == nullptr) return body();  // the body's own refusal of a null handle
  const HandleCall call(handle, true);
  if (call.Refused()) {
    call.NoteRefused(kiv::kErrCallWaiting);
    return onException(kiv::kErrCallWaiting);
  }
  handle->BeginJobCall();
  Result result;
  try {
    result = body();
  } catch (...) {
    result = onException(NoteException(handle));
  }
  try {
    handle->EndJobCall(static_cast<int32_t>(resultOf(result)));
  } catch (...) {  // NOLINT(bugprone-empty-catch): the host's callback must not unwind the call
  }
  return result;
}

template <typename Body>
int32_t JobCall(kiv_manager* handle, Body&& body) {
  return JobCallOf<int32_t>(
      handle, body, [](int32_t result) { return result; },
      [](uint32_t) { return static_cast<int32_t>(kiv::kResultFailed); });
}

// The HMI calls: the packed word, (1, code) for an exception or a refusal.
template <typename Body>
uint32_t PackedJobCall(kiv_manager* handle, Body&& body) {
  return JobCallOf<uint32_t>(
      handle, body, [](uint32_t word) { return PackedClass(word); },
      [](uint32_t code) { return Packed(kiv::kResultFailed, code); });
}

// A block name as a transfer record takes it; false when its length cannot be
// told in the record's length byte. The records are packed, so the caller
// stores the fields by value.
bool BlockName(const char* name, uint8_t** bytes, uint8_t* length);

}  // namespace kiv::capi
