// CKivManager: the Hayes modem dialogue, dialling before the worker starts and
// hanging up after it has stopped.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Deadline.h"
#include "Event.h"
#include "KivManager.h"
#include "KivManagerInternal.h"

namespace {

// A character is awaited in reads of at most this length, so that the timeout
// event can abandon the wait between two of them.
constexpr uint32_t kReadSliceMs = 50;
// Extra time given to the port to report a read whose own timeout has passed.
constexpr uint32_t kReadGraceMs = 1000;
// The collected response: at most 4095 characters and a terminator.
constexpr size_t kResponseBufferSize = 4096;
// Answers to the dial that can only mean it failed, besides the configured
// noCarrierResponse.
constexpr const char* kDialFailures[] = {"BUSY", "NO DIALTONE"};

// A negative timeout counts as 0, as everywhere else, not as an endless wait.
uint32_t TimeoutOf(int32_t value) {
  return value < 0 ? 0u : static_cast<uint32_t>(value);
}

// True when the count characters of text end with the non-empty pattern. The
// text is searched as it grows, so only a match ending with its last
// character can be new.
bool EndsWith(const char* text, size_t count, const char* pattern) {
  const size_t length = strnlen(pattern, ModemConfigData::kTextSize);
  return length > 0 && length <= count && std::memcmp(text + count - length, pattern, length) == 0;
}

}  // namespace

int CKivManager::FlushModemPort() {
  namespace platform = kiv::platform;
  if (comPort_->Flush() != 0) {
    const platform::SystemError error = comPort_->ClearError();
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
  }
  // A command follows: what the modem said before it cannot answer it.
  const platform::SystemError error = comPort_->DiscardInput();
  if (error != 0) {
    lastError_ = error;
    return kiv::kResultSystem;
  }
  return kiv::kResultOk;
}

int CKivManager::WriteModemText(const char* text, uint32_t timeoutMs) {
  namespace platform = kiv::platform;
  const uint32_t length = static_cast<uint32_t>(strnlen(text, ModemConfigData::kTextSize));
  if (length == 0) return kiv::kResultOk;
  platform::SystemError error = 0;
  if (comPort_->StartWrite(text, length, writeEvent_, &error) == platform::IoStart::kFailed) {
    lastError_ = error;
    return kiv::kResultSystem;
  }
  switch (platform::WaitForEvent(writeEvent_, timeoutMs, &error)) {
    case platform::WaitResult::kSignaled: {
      platform::ResetEvent(writeEvent_);
      uint32_t moved = 0;
      if (!comPort_->WriteResult(&moved, &error)) {
        lastError_ = error;
        return kiv::kResultSystem;
      }
      if (moved != length) {  // the port's write timeout passed first
        lastError_ = kiv::kErrWriteTimeout;
        return kiv::kResultFailed;
      }
      return kiv::kResultOk;
    }
    case platform::WaitResult::kTimeout:
      lastError_ = kiv::kErrWriteTimeout;
      return kiv::kResultFailed;
    case platform::WaitResult::kFailed:
      if (platform::IsIoPending(error)) {
        lastError_ = kiv::kErrWriteWait;
        return kiv::kResultFailed;
      }
      lastError_ = error;
      return kiv::kResultSystem;
  }
  lastError_ = kiv::kErrWriteWait;
  return kiv::kResultFailed;
}

bool CKivManager::TakeModemTimeoutEvent() {
  if (kiv::platform::IsEventSet(timeoutEvent_)) {
    kiv::platform::ResetEvent(timeoutEvent_);
  } else if (!destroying_ && !(resetting_ && abandonReset_)) {
    return false;
  }
  lastError_ = kiv::kErrMaxPolls;
  return true;
}

int CKivManager::ReadModemChar(const kiv::platform::Deadline& deadline, uint32_t writeTimeoutMs) {
  namespace platform = kiv::platform;
  for (;;) {
    const uint32_t slice = std::max<uint32_t>(1, std::min(deadline.RemainingMs(), kReadSliceMs));
    platform::SystemError error = comPort_->SetTimeouts(slice, writeTimeoutMs);
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    // The byte is a member: a read abandoned while pending may still land.
    if (comPort_->StartRead(&modemByte_, 1, readEvent_, &error) == platform::IoStart::kFailed) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    switch (platform::WaitForEvent(readEvent_, slice + kReadGraceMs, &error)) {
      case platform::WaitResult::kSignaled: break;
      case platform::WaitResult::kTimeout:
        lastError_ = kiv::kErrReadTimeout;
        return kiv::kResultBodyTimeout;
      case platform::WaitResult::kFailed:
        lastError_ = error != 0 ? error : static_cast<uint32_t>(kiv::kErrReadWait);
        return error != 0 ? kiv::kResultSystem : kiv::kResultFailed;
    }
    uint32_t moved = 0;
    const bool fetched = comPort_->ReadResult(&moved, &error);
    platform::ResetEvent(readEvent_);
    if (!fetched) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    if (moved == 1) return kiv::kResultOk;
    // No character in this slice.
    if (TakeModemTimeoutEvent()) return kiv::kResultModemAbandoned;
    if (deadline.Expired()) {
      lastError_ = kiv::kErrReadTimeout;
      return kiv::kResultBodyTimeout;
    }
  }
}

int CKivManager::AwaitModemResponse(const char* expected, bool dialling, uint32_t timeoutMs) {
  // One bound for the whole answer, so that characters which never make it
  // up cannot keep the wait going.
  const kiv::platform::Deadline deadline(timeoutMs);
  const char* noCarrier = config_->comConfig->modemConfig->noCarrierResponse;
  std::vector<char> text(kResponseBufferSize, '\0');
  size_t count = 0;
  for (;;) {
    const int result = ReadModemChar(deadline, timeoutMs);
    if (result != kiv::kResultOk) return result;
    if (count >= kResponseBufferSize - 1) {
      lastError_ = kiv::kErrReadTimeout;
      return kiv::kResultBodyTimeout;
    }
    text[count++] = static_cast<char>(modemByte_);
    const bool found = EndsWith(text.data(), count, expected) || *expected == '\0';
    bool failed = false;
    if (dialling && !found) {
      failed = EndsWith(text.data(), count, noCarrier);
      for (const char* failure : kDialFailures)
        failed = failed || EndsWith(text.data(), count, failure);
    }
    if (TakeModemTimeoutEvent()) return kiv::kResultModemAbandoned;
    if (found) return kiv::kResultOk;
    if (failed || deadline.Expired()) {
      lastError_ = kiv::kErrReadTimeout;
      return kiv::kResultBodyTimeout;
    }
  }
}

int CKivManager::InitModemConnection() {
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    // The handler-idle guard is left alone: a dial made by a line reset runs
    // inside a waiting call that holds it, and one made by EstablishConnection
    // may run while a call of another manager holds it.
    const ModemConfigData* modem = config_->comConfig->modemConfig;
    const uint32_t t1 = TimeoutOf(config_->timing->modemConnectTimeout);

    int result = FlushModemPort();
    if (result != 0) return result;
    kiv::platform::SystemError error = comPort_->SetTimeouts(std::min(t1, kReadSliceMs), t1);
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    if ((result = WriteModemText(modem->initCommand, t1)) != 0) return result;
    if ((result = AwaitModemResponse(modem->okResponse, false, t1)) != 0) return result;
    if ((result = FlushModemPort()) != 0) return result;
    if ((result = WriteModemText(modem->dialCommand, t1)) != 0) return result;
    if ((result = AwaitModemResponse(modem->connectResponse, true, t1)) != 0) return result;
    return kiv::kResultOk;
  });
}

int CKivManager::CloseModemConnection() {
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    const ModemConfigData* modem = config_->comConfig->modemConfig;
    const uint32_t t2 = TimeoutOf(config_->timing->modemHangupTimeout);
    int result = FlushModemPort();
    if (result != 0) return result;
    const kiv::platform::SystemError error = comPort_->SetTimeouts(t2, t2);
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    // Escape and hang-up go out back to back; no answer is read.
    if ((result = WriteModemText(modem->escapeSequence, t2)) != 0) return result;
    if ((result = FlushModemPort()) != 0) return result;
    return WriteModemText(modem->hangupCommand, t2);
  });
}
