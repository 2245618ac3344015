#include "FdlStatusReq.h"

#include "ConfigData.h"
#include "KivErrors.h"

namespace frame = kiv::frame;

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
    timeout = kiv::Ms(ModemLine() ? Config()->timing->modemStatusTimeout
                                  : Config()->timing->statusTimeout);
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

  // Noise and a terminate request end the hunt as CTelegram::HuntByte says.
  static constexpr uint8_t kWanted[] = {frame::kSd1};
  Io io = Io::kOther;
  switch (HuntByte(reply_, kWanted, 1, timeout, &io, &error)) {
    case Hunt::kFound: break;
    case Hunt::kSilence:
    case Hunt::kTerminated: return kiv::kResultNoAnswer;
    case Hunt::kNoise: SetLastKivError(kiv::kErrReadWait); return kiv::kResultTimeout;
    case Hunt::kFailed: return ReadFailure(io, error, kiv::kResultNoAnswer, 0);
  }

  // The five bytes behind 0x10, with the timeout counted from the last byte.
  uint32_t got = 0;
  switch (ReadRest(reply_ + 1, sizeof reply_ - 1, timeout, &got, &error)) {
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
