#include "Service.h"

#include <algorithm>
#include <new>

#include "ConfigData.h"
#include "Deadline.h"
#include "FrameCounts.h"
#include "JobData.h"
#include "Thread.h"

namespace frame = kiv::frame;

namespace {

// The pause before the first poll after an acknowledged request.
constexpr uint32_t kFirstPollDelayMs = 5;

}  // namespace

// State of one run of RunPollLoop. Exchange makes a new one for each acknowledged transmission, so
// counters and repeat flag don't carry over from an earlier attempt.
struct CService::PollLoop {
  bool terminateWhilePolling = false;
  // A poll whose hunt for the answer ended on the terminate request (noise
  // held it) leaves the loop; the check before the next transmission ends
  // the exchange.
  bool leaveTerminatedHunt = false;
  bool passPollResults = false;
  bool passReadResults = false;
  uint32_t pollExceptionCode = kiv::kErrPollException;
  uint32_t readExceptionCode = kiv::kErrReadException;
  int polls = 0;
  int silentPolls = 0;
  bool repeat = false;
  uint8_t header[4] = {};
};

CService::CService(SerialPort* port, JobData* job) : port_(port) {
  if (job != nullptr) {
    stationAddress_ = job->stationAddress;
    masterAddress_ = job->masterAddress;
    errorClassOut_ = &job->errorClass;
    errorCodeOut_ = &job->errorCode;
  }
}

CService::~CService() {
  // After a failed exchange the station's frame count starts again: its next
  // request carries 0x6C, which no station takes for a repetition, whatever
  // part of the failed exchange it saw.
  if (exchangeFailed_) {
    if (auto* counts = kiv::link::FrameCountsOf(port_))
      counts->Forget(stationAddress_, masterAddress_);
  }
}

int CService::NoteExchange(int result) {
  if (result != kiv::kResultOk && result != kiv::kResultRefused &&
      result != kiv::kResultTerminated && result != kiv::kExchangeTerminate &&
      result != kiv::kExchangeRepeatsUsedUp)
    exchangeFailed_ = true;
  return result;
}

int CService::Execute() {
  return 0;
}

uint8_t CService::TrailerLength() const {
  if (config_ == nullptr || config_->comConfig == nullptr ||
      config_->comConfig->modemConfig == nullptr)
    return 0;
  return kiv::IsCrcMode(config_) ? static_cast<uint8_t>(frame::kCrcTrailerLength) : 0;
}

void CService::WaitTimer() {
  if (config_ == nullptr || config_->timing == nullptr || config_->comConfig == nullptr) return;
  const uint32_t interval = kiv::Ms(kiv::IsModemLine(config_) ? config_->timing->modemPollInterval
                                                              : config_->timing->pollInterval);
  kiv::platform::WaitThreadTimer(interval);
}

// The shared loops dereference config_->timing without checks of their own, so Exchange,
// AwaitStationTelegram and SendAnswer call this first.
bool CService::ReadyToRun() {
  return config_ != nullptr && config_->timing != nullptr && config_->comConfig != nullptr &&
         config_->comConfig->modemConfig != nullptr;
}

bool CService::TerminateRequested() const {
  return config_ != nullptr && config_->terminateFlag.load() != 0;
}

bool CService::ConsumeTerminate() {
  return config_ != nullptr && config_->terminateFlag.exchange(0) != 0;
}

int CService::Terminated() {
  ConsumeTerminate();
  lastError_ = kiv::kErrTerminated;
  return kiv::kResultTerminated;
}

bool CService::InitRequest(CTelegram& request, kiv::FcRule fcRule, uint8_t pduType,
                           uint16_t parameterLength, uint16_t dataLength, uint8_t extraBytes) {
  const uint32_t total =
      frame::kFrameOverhead + uint32_t{extraBytes} + parameterLength + dataLength;
  if (total > frame::kMaxFrameLength) return false;
  request.InitFrameConstants();
  request.destinationAddress = stationAddress_;
  request.sourceAddress = masterAddress_;
  // The last-FC byte follows the frame when it is written, not here: a
  // request built and then not sent must not move it.
  const uint8_t lastFc = kiv::link::LastFc(port_, stationAddress_, masterAddress_);
  request.fc =
      fcRule == kiv::FcRule::kSegment ? kiv::SegmentFcAfter(lastFc) : kiv::RequestFcAfter(lastFc);
  request.pduType = pduType;
  request.redundancyId = 0;
  request.parameterLength = parameterLength;
  request.dataLength = dataLength;
  request.length = static_cast<uint8_t>(total);
  request.RandomPduRef();
  request.trailerLength = TrailerLength();
  return true;
}

CService::PollEnd CService::RunPollLoop(CTelegram& response, PollLoop& loop, int* result) {
  for (;;) {
    if (loop.polls > 0)
      WaitTimer();
    else
      kiv::platform::PauseMs(kFirstPollDelayMs);

    int polled = 0;
    try {
      polled = response.Poll(loop.header, loop.repeat);
    } catch (const std::bad_alloc&) {
      *result = Fail(kiv::kErrAllocation);
      return PollEnd::kFailed;
    } catch (...) {
      *result = Fail(loop.pollExceptionCode);
      return PollEnd::kFailed;
    }
    ++loop.polls;
    if (loop.polls > config_->timing->maxPolls) {
      *result = Fail(kiv::kErrMaxPolls);
      return PollEnd::kFailed;
    }
    if (polled == kiv::kResultShortAck) {
      if (loop.terminateWhilePolling && TerminateRequested()) return PollEnd::kLeft;
      loop.repeat = false;
      loop.silentPolls = 0;
      continue;
    }
    if (polled == kiv::kResultTerminated) {
      if ((loop.terminateWhilePolling || loop.leaveTerminatedHunt) && TerminateRequested())
        return PollEnd::kLeft;
      polled = kiv::kResultNoAnswer;  // a hunt that ignores the request counts as silent
    }
    if (polled == kiv::kResultNoAnswer) {
      if (loop.terminateWhilePolling && TerminateRequested()) return PollEnd::kLeft;
      ++loop.silentPolls;
      loop.repeat = true;  // the next poll repeats the FC of this one
      if (loop.silentPolls > config_->timing->maxPollTimeouts) {
        *result = Fail(kiv::kErrMaxPollTimeouts);
        return PollEnd::kFailed;
      }
      continue;
    }
    if (polled != kiv::kResultOk) {
      *result = FailWith(response, loop.passPollResults ? polled : kiv::kResultFailed);
      return PollEnd::kFailed;
    }

    int read = 0;
    try {
      read = response.ReadResponse(loop.header);
    } catch (const std::bad_alloc&) {
      *result = Fail(kiv::kErrAllocation);
      return PollEnd::kFailed;
    } catch (...) {
      *result = Fail(loop.readExceptionCode);
      return PollEnd::kFailed;
    }
    if (read != kiv::kResultOk) {
      *result = FailWith(response, loop.passReadResults ? read : kiv::kResultFailed);
      return PollEnd::kFailed;
    }
    return PollEnd::kAnswer;
  }
}

int CService::Exchange(CTelegram& request, CTelegram& response, const kiv::ExchangeOptions& options,
                       const kiv::answer::Layout& layout, EvaluateFn evaluate, void* context) {
  if (!ReadyToRun() || evaluate == nullptr) return Fail(kiv::kErrInvalidArgument);
  using kiv::TerminatePolicy;
  const bool terminateEnds = options.terminate == TerminatePolicy::kBeforeSend ||
                             options.terminate == TerminatePolicy::kBeforeSendAndWhilePolling;
  const auto repeatsUsedUp = [&]() {
    if (!options.reportRepeatsUsedUp) return Fail(kiv::kErrRequestRepeats);
    lastError_ = kiv::kErrNoShortAck;
    return kiv::kExchangeRepeatsUsedUp;
  };

  return NoteExchange(Guarded(
      [&]() -> int {
        int sends = 0;
        for (;;) {
          const int maxSends = config_->timing->maxRequestRepeats;
          if (terminateEnds) {
            if (sends >= maxSends) return ConsumeTerminate() ? Terminated() : repeatsUsedUp();
            if (TerminateRequested()) return Terminated();
          } else if (options.terminate == TerminatePolicy::kReportBeforeSend) {
            if (TerminateRequested()) return kiv::kExchangeTerminate;
            if (sends >= maxSends) return repeatsUsedUp();
          } else if (sends >= maxSends) {
            return repeatsUsedUp();
          }

          bool acked = false;
          if (const int failed =
                  Transmit(request, kiv::kErrSendException, options.ackExceptionCode, &acked))
            return failed;
          ++sends;
          if (!acked) {
            lastError_ = kiv::kErrNoShortAck;  // replaced by the next transmission or 282
            continue;
          }

          response.destinationAddress = stationAddress_;
          response.sourceAddress = masterAddress_;
          PollLoop loop;
          loop.terminateWhilePolling =
              options.terminate == TerminatePolicy::kBeforeSendAndWhilePolling;
          loop.leaveTerminatedHunt = options.terminate != TerminatePolicy::kIgnore;
          loop.passPollResults = options.passTelegramResults;
          loop.passReadResults = options.passTelegramResults;
          loop.pollExceptionCode = options.pollExceptionCode;
          loop.readExceptionCode = options.readExceptionCode;
          int result = 0;
          switch (RunPollLoop(response, loop, &result)) {
            case PollEnd::kFailed: return result;
            case PollEnd::kLeft: continue;  // the check before the next transmission ends it
            case PollEnd::kAnswer: break;
          }

          if (response.protocolId != frame::kProtocolId) return Fail(kiv::kErrProtocolId);
          if (response.pduReference != request.pduReference) return Fail(kiv::kErrPduReference);
          if (const uint32_t code = kiv::answer::CheckFrame(response, layout)) return Fail(code);
          const int verdict = evaluate(context);
          if (verdict != kiv::kAnswerAccepted) return verdict;
          lastError_ = kiv::kErrNone;
          return kiv::kResultOk;
        }
      },
      options.otherExceptionCode));
}

int CService::AwaitStationTelegram(CTelegram& incoming, const kiv::AwaitOptions& options,
                                   const kiv::answer::Layout& layout, EvaluateFn evaluate,
                                   void* context) {
  if (!ReadyToRun() || evaluate == nullptr) return Fail(kiv::kErrInvalidArgument);
  return NoteExchange(Guarded(
      [&]() -> int {
        incoming.destinationAddress = stationAddress_;
        incoming.sourceAddress = masterAddress_;
        PollLoop loop;
        loop.passPollResults = options.passPollResult;
        loop.passReadResults = true;
        loop.pollExceptionCode = options.pollExceptionCode;
        loop.readExceptionCode = options.readExceptionCode;
        int result = 0;
        if (RunPollLoop(incoming, loop, &result) != PollEnd::kAnswer) return result;
        if (incoming.protocolId != frame::kProtocolId) return Fail(kiv::kErrProtocolId);
        if (const uint32_t code = kiv::answer::CheckFrame(incoming, layout)) return Fail(code);
        return evaluate(context);
      },
      options.otherExceptionCode));
}

int CService::SendAnswer(CTelegram& answer, const kiv::AnswerOptions& options) {
  if (!ReadyToRun()) return Fail(kiv::kErrInvalidArgument);
  const int maxSends = config_->timing->maxResponseRepeats;
  for (int sends = 0; sends < maxSends; ++sends) {
    bool acked = false;
    if (const int failed =
            Transmit(answer, options.sendExceptionCode, options.ackExceptionCode, &acked))
      return NoteExchange(failed);
    if (acked) return kiv::kResultOk;
  }
  return NoteExchange(Fail(kiv::kErrNoShortAck));
}

// A missing acknowledgement isn't a failure here: the return value is kResultOk with *acknowledged
// false, and the caller decides whether to send again.
int CService::Transmit(CTelegram& telegram, uint32_t sendExceptionCode, uint32_t ackExceptionCode,
                       bool* acknowledged) {
  *acknowledged = false;
  int sent = 0;
  try {
    sent = telegram.Send();
  } catch (const std::bad_alloc&) {
    return Fail(kiv::kErrAllocation);
  } catch (...) {
    return Fail(sendExceptionCode);
  }
  if (sent != kiv::kResultOk) return FailWith(telegram, sent);
  int acked = 0;
  try {
    acked = telegram.WaitForShortAck();
  } catch (...) {
    return Fail(ackExceptionCode);
  }
  *acknowledged = acked == kiv::kResultAcknowledged;
  return kiv::kResultOk;
}

int CService::UsualEvaluation(CResTelegram& response, const kiv::answer::Layout& layout,
                              uint32_t items) {
  try {
    if (!response.ReadErrorBytes()) return Fail(kiv::kErrParameterLength);
    if (errorClassOut_ != nullptr) *errorClassOut_ = response.errorClass;
    if (errorCodeOut_ != nullptr) *errorCodeOut_ = response.errorCode;
  } catch (...) {
    return Fail(kiv::kErrErrorBytesException);
  }
  if (response.errorClass != 0 || response.errorCode != 0) return kiv::kResultRefused;
  if (response.fc != frame::kFcResponse) return Fail(kiv::kErrAnswerFc);
  uint8_t echo = 0;
  // The echo is read where the frame holds it, whatever the lengths say, so
  // that an answer to another function is told as such (266).
  if (!response.Parameter(0, &echo)) return Fail(kiv::kErrParameterLength);
  if (echo != layout.functionCode) return Fail(kiv::kErrFunctionCode);
  return CheckSections(response, layout, items);
}

int CService::CheckSections(const CTelegram& answer, const kiv::answer::Layout& layout,
                            uint32_t items) {
  if (const uint32_t code = kiv::answer::CheckSections(answer, layout, items)) return Fail(code);
  return kiv::kResultOk;
}
