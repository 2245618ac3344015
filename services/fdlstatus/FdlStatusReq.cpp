#include "FdlStatusReq.h"

#include "ConfigData.h"
#include "KivErrors.h"

namespace frame = kiv::frame;

namespace {

// Bytes skipped while hunting for the reply's start before the exchange gives
// up: a line that chatters without end must not hold the job forever. Two full
// frames of noise are tolerated, as when polling.
constexpr uint32_t kMaxSkippedBytes = 2 * (frame::kMaxFrameLength + frame::kCrcTrailerLength);

uint32_t Ms(int32_t value) {
  return value < 0 ? 0u : static_cast<uint32_t>(value);
}

}  // namespace

CFdlStatusReq::CFdlStatusReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "FdlStatusReq_ReadEvent", "FdlStatusReq_WriteEvent") {}

CFdlStatusReq::~CFdlStatusReq() = default;

int CFdlStatusReq::QueryStatus(uint8_t& status) {
  status = 0xFF;
  request_[0] = frame::kSd1;
  request_[1] = destinationAddress;
  request_[2] = sourceAddress;
  request_[3] = frame::kFcFdlStatus;
  request_[4] = static_cast<uint8_t>(destinationAddress + sourceAddress + frame::kFcFdlStatus);
  request_[5] = frame::kEd;

  uint32_t timeout = 0;
  if (Config() != nullptr && Config()->timing != nullptr && Config()->comConfig != nullptr)
    timeout =
        Ms(ModemLine() ? Config()->timing->modemStatusTimeout : Config()->timing->statusTimeout);
  if (const int result = Preamble(timeout, timeout)) return result;

  kiv::platform::SystemError error = 0;
  if (!CrcMode()) {
    switch (WriteBytes(request_, sizeof request_, timeout, &error)) {
      case Io::kDone: break;
      case Io::kRefused: SetLastKivError(error); return kiv::kResultSystem;
      case Io::kTimeout: SetLastKivError(kiv::kErrWriteTimeout); return kiv::kResultFailed;
      default: SetLastKivError(kiv::kErrWriteWait); return kiv::kResultFailed;
    }
  }

  uint32_t got = 0;
  for (uint32_t skipped = 0;; ++skipped) {
    if (skipped > kMaxSkippedBytes) {
      SetLastKivError(kiv::kErrReadWait);
      return kiv::kResultTimeout;
    }
    const Io io = ReadBytes(reply_, 1, timeout, &got, &error);
    if (io == Io::kDone) {
      if (reply_[0] == frame::kSd1) break;
      continue;  // a short acknowledgement or noise
    }
    switch (io) {
      case Io::kTimeout: return kiv::kResultNoAnswer;
      case Io::kRefused:
      case Io::kWaitFailed:
      case Io::kCollectFailed: SetLastKivError(error); return kiv::kResultSystem;
      default: SetLastKivError(kiv::kErrReadWait); return kiv::kResultFailed;
    }
  }

  switch (ReadBytes(reply_ + 1, sizeof reply_ - 1, timeout, &got, &error)) {
    case Io::kDone: break;
    case Io::kTimeout: SetLastKivError(kiv::kErrReadTimeout); return kiv::kResultTimeout;
    case Io::kRefused:
    case Io::kWaitFailed:
    case Io::kCollectFailed: SetLastKivError(error); return kiv::kResultSystem;
    default: SetLastKivError(kiv::kErrReadWait); return kiv::kResultFailed;
  }
  if (reply_[5] != frame::kEd) {
    SetLastKivError(kiv::kErrReadWait);
    return kiv::kResultTimeout;
  }
  // The addresses are not examined, but a reply whose frame check is wrong
  // may carry a corrupted status byte.
  if (reply_[4] != static_cast<uint8_t>(reply_[1] + reply_[2] + reply_[3])) {
    SetLastKivError(kiv::kErrFcs);
    return kiv::kResultTimeout;
  }
  status = reply_[3];
  return kiv::kResultOk;
}
