// CService: the base of every service, and the request cycle they all run.
//
// A service carries out one job: it builds request telegrams from the job's
// JobData, runs the exchange for each, judges the answers and writes results
// back. The runner creates one service per job on the worker thread, calls
// SetConfigData and Execute, and on a result other than 0 copies
// GetLastKivError into the job's status.
//
// The cycle is written once, here. A service supplies only what differs:
// building its request and judging its answer. The usual service is:
//
//   int CReadVarService::Execute() {
//     return Guarded([this] { return Run(); });  // exceptions: 769, else 61439
//   }
//   int CReadVarService::Run() {
//     if (!NewTelegrams(request_, response_)) return Fail(kiv::kErrAllocation);
//     try {
//       if (!InitRequest(*request_, kiv::FcRule::kRequest, 1, parameterLength, 0))
//         return Fail(...);                      // frame would exceed 255 bytes
//       request_->functionCode = 0x04; ...      // the service's own fields
//     } catch (...) { return Fail(kiv::kErrBuildException); }
//     const auto& layout = kiv::answer::Of(kiv::answer::Function::kReadVar);
//     int result = RunRequestCycle(*request_, *response_, layout, [&] {
//       if (int r = UsualEvaluation(*response_, layout, items)) return r;  // 4 or 1
//       ... take the items, PayloadAt / DataSection for every access ...
//       return kiv::kAnswerAccepted;
//     });
//     if (result != 0) return result;            // code already in lastError_
//     ... hand the results over, DeleteAll(request_, response_) ...
//     return 0;
//   }
//
// RunRequestCycle (= Exchange with default ExchangeOptions) does, per request:
//   send phase: before each transmission the terminate check (flag cleared,
//     last error 1, result 8) and the transmission limit maxRequestRepeats
//     (282); Send (a failure returns Send's result with the request's code);
//     WaitForShortAck (not 272: last error 273, transmit again);
//   poll phase, after an acknowledged transmission (counters start at 0):
//     5 ms, then WaitTimer between polls; Poll with the repeat flag; more than
//     maxPolls polls: 262; 0xE5: repeat flag and silent count cleared; silence:
//     silent count + 1, repeat flag set, more than maxPollTimeouts: 263; any
//     other failure: the response's code, result 1; ReadResponse (failure: the
//     response's code, result 1); protocol id 0x32 (275); PDU reference equal
//     to the request's (260); then the evaluation callback.
//   A poll whose hunt for the answer was ended by the terminate request (a
//   line that only chatters) leaves the poll loop, unless terminate is
//   kIgnore: the check before the next transmission then ends the exchange.
//   The callback returns kAnswerAccepted (the cycle sets the last error to 0
//   and returns 0) or a result to return at once (use Fail(code) for 1, or
//   kResultRefused for 4 after copying the error bytes).
//   Exceptions: WaitForShortAck 277, Poll 280, ReadResponse 256, anything else
//   in the poll phase (the callback included) 61439, an allocation 769.
//
// The transfer services run the same Exchange with other ExchangeOptions:
//   begin phase:   terminate = kBeforeSendAndWhilePolling,
//                  passTelegramResults = true (exception codes as the service names them)
//   segment phase: terminate = kReportBeforeSend -> kExchangeTerminate is
//                  returned (flag left set; go to the end phase);
//                  reportRepeatsUsedUp = true -> kExchangeRepeatsUsedUp is
//                  returned when every transmission lacked its 0xE5 (decide:
//                  end phase when terminated, else Fail(kErrRequestRepeats));
//                  passTelegramResults = true
//   end phase:     terminate = kIgnore, passTelegramResults = true
// For each transmission the poll and silent counters start again at 0; the
// request's frame is rebuilt by every Send from its members, so a repeated
// transmission carries the same bytes (the FC is chosen once, when building).
//
// The target-driven download, where the station sends requests of its own:
//   AwaitStationTelegram(incoming, options, callback): the poll loop alone (no
//     send, no terminate checks), then ReadResponse and the protocol id check;
//     no PDU reference check. The callback judges the station's telegram.
//   SendAnswer(answer, options): Send + WaitForShortAck, up to
//     maxResponseRepeats transmissions; 0 when acknowledged, Send's result on
//     a failing Send, 1 with 273 when none was acknowledged.
//
// Frame bytes from the line are reached only through the telegram's safe
// accessors (PayloadAt, DataSection, LengthsFit, CResTelegram::Parameter).
// What an answer must hold to be taken is described once per function in
// AnswerLayout.h: the cycle checks every answer's header against its frame
// (PDU type, reserved bytes, lengths: 0x11D, 0x11E, 0x11F) before the
// callback; UsualEvaluation (or CheckSections, for the services without it)
// checks the sections before anything is taken.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "AnswerLayout.h"
#include "KivErrors.h"
#include "ResTelegram.h"
#include "SerialPort.h"
#include "Telegram.h"

struct ConfigData;
struct JobData;

namespace kiv {

// Returned by an evaluation callback that accepts the answer.
constexpr int kAnswerAccepted = 0;
// Returned by Exchange to the caller instead of a result class.
constexpr int kExchangeTerminate = -1;      // terminate seen (kReportBeforeSend)
constexpr int kExchangeRepeatsUsedUp = -2;  // every transmission lacked its 0xE5

// Where an exchange looks at the host's terminate request (terminateFlag).
enum class TerminatePolicy {
  // Before each transmission, and when the transmissions are used up: the
  // flag is cleared, the last error set to 1 and 8 returned.
  kBeforeSend,
  // As kBeforeSend; in addition a short acknowledgement or a silent poll seen
  // with the flag set leaves the poll loop, and the check before the next
  // transmission then returns 8 (the transfer services' begin phase).
  kBeforeSendAndWhilePolling,
  // Only before each transmission; the flag is left set and
  // kExchangeTerminate returned (the transfer services' segment phase).
  kReportBeforeSend,
  // Never (the transfer services' end phase).
  kIgnore,
};

// The FC rule a request is built with (InitRequest).
enum class FcRule {
  kRequest,  // RequestFcAfter: 0x5C after 0x6C, else 0x6C
  kSegment,  // SegmentFcAfter: 0x7C after 0x5C, else 0x5C
};

struct ExchangeOptions {
  TerminatePolicy terminate = TerminatePolicy::kBeforeSend;
  // When maxRequestRepeats transmissions all lacked their acknowledgement:
  // fail with 282 (false) or return kExchangeRepeatsUsedUp, last error 273.
  bool reportRepeatsUsedUp = false;
  // A failing Poll or ReadResponse: result 1 (false) or the telegram's own
  // result, 1, 2, 3 or 5 (true). The response's code is copied either way.
  bool passTelegramResults = false;
  // Codes of unexpected exceptions, by step.
  uint32_t ackExceptionCode = kErrAckException;    // WaitForShortAck
  uint32_t pollExceptionCode = kErrPollException;  // Poll
  uint32_t readExceptionCode = kErrReadException;  // ReadResponse
  uint32_t otherExceptionCode = kErrException;     // the rest, the callback included
};

struct AwaitOptions {
  // A Poll result other than 0, 6 and 7: its own result (true) or 1 (false).
  // A failing ReadResponse always returns its own result.
  bool passPollResult = true;
  uint32_t pollExceptionCode = kErrPollException;
  uint32_t readExceptionCode = kErrException;
  uint32_t otherExceptionCode = kErrException;
};

struct AnswerOptions {
  uint32_t sendExceptionCode = kErrAckException;
  uint32_t ackExceptionCode = kErrAckException;
};

}  // namespace kiv

class CService {
 public:
  using SerialPort = kiv::platform::SerialPort;

  // Takes the station and master addresses of the job and points the two
  // error-byte outputs at its errorClass and errorCode (a null job leaves
  // addresses 0 and no outputs). Last error 0.
  CService(SerialPort* port, JobData* job);
  CService(const CService&) = delete;
  CService& operator=(const CService&) = delete;
  // After a failed exchange, the station's frame count on the line starts
  // again (its next request carries 0x6C).
  virtual ~CService();

  // Runs the job. The base does nothing and returns 0. Results: 0, 1 (reason
  // in the last error), 2 (system error of Send), 4 (the station refused), 8
  // (terminated, last error 1); a service may define more.
  virtual int Execute();

  uint32_t GetLastKivError() const { return lastError_; }
  // Stored by the runner right after construction.
  void SetConfigData(ConfigData* config) { config_ = config; }
  // 2 in CRC mode (modem line with linkMode 0), else 0.
  uint8_t TrailerLength() const;
  // The pause between two polls: modemPollInterval ms on a modem line, else
  // pollInterval ms, observed in steps of about 5 ms.
  void WaitTimer();

 protected:
  using EvaluateFn = int (*)(void* context);

  // The request cycle with the default options.
  template <typename F>
  int RunRequestCycle(CTelegram& request, CTelegram& response, const kiv::answer::Layout& layout,
                      F&& evaluate) {
    return Exchange(request, response, kiv::ExchangeOptions{}, layout, std::forward<F>(evaluate));
  }

  // One exchange of a request and its answer (see the top of this file).
  // Returns 0 (accepted, last error 0), a result class with the code in the
  // last error, or kExchangeTerminate / kExchangeRepeatsUsedUp when the
  // options ask for them. The response is addressed here (destination =
  // station, source = master); the request must be built already. The
  // answer's header must fit its frame as the layout says
  // (kiv::answer::CheckFrame) before the callback sees it.
  int Exchange(CTelegram& request, CTelegram& response, const kiv::ExchangeOptions& options,
               const kiv::answer::Layout& layout, EvaluateFn evaluate, void* context);
  template <typename F, typename = std::enable_if_t<!std::is_pointer_v<std::decay_t<F>>>>
  int Exchange(CTelegram& request, CTelegram& response, const kiv::ExchangeOptions& options,
               const kiv::answer::Layout& layout, F&& evaluate) {
    return Exchange(request, response, options, layout, &Invoke<std::remove_reference_t<F>>,
                    const_cast<void*>(static_cast<const void*>(&evaluate)));
  }

  // Polls until the station sends a telegram of its own, reads it and checks
  // its protocol id (275) and its header against the layout
  // (kiv::answer::CheckFrame); then the callback. The counters start at 0;
  // first poll after 5 ms, then WaitTimer; 262 / 263 as in the cycle; no
  // terminate checks. Returns 0 when the callback accepts, else a result.
  int AwaitStationTelegram(CTelegram& incoming, const kiv::AwaitOptions& options,
                           const kiv::answer::Layout& layout, EvaluateFn evaluate, void* context);
  template <typename F, typename = std::enable_if_t<!std::is_pointer_v<std::decay_t<F>>>>
  int AwaitStationTelegram(CTelegram& incoming, const kiv::AwaitOptions& options,
                           const kiv::answer::Layout& layout, F&& evaluate) {
    return AwaitStationTelegram(incoming, options, layout, &Invoke<std::remove_reference_t<F>>,
                                const_cast<void*>(static_cast<const void*>(&evaluate)));
  }

  // Sends a telegram of the master's (an answer to the station's request) and
  // waits for its acknowledgement, up to maxResponseRepeats transmissions.
  // 0 acknowledged; Send's result (code copied) when Send fails; 1 with 273
  // when no transmission was acknowledged.
  int SendAnswer(CTelegram& answer, const kiv::AnswerOptions& options = {});

  // The usual evaluation of an answer: the error bytes go into the job's
  // errorClass and errorCode (274 on an exception), 4 when either is not 0;
  // FC 0x08 else 276; the first parameter byte (frame byte 19) equal to the
  // layout's function code else 266; then the answer's sections as the
  // layout gives them (kiv::answer::CheckSections, with the request's item
  // count). 0 when the answer may be taken. An answer too short to hold those
  // bytes fails with 0x11E.
  int UsualEvaluation(CResTelegram& response, const kiv::answer::Layout& layout,
                      uint32_t items = 0);
  // The sections of an answer about to be taken: 0, or 1 with the code of
  // kiv::answer::CheckSections.
  int CheckSections(const CTelegram& answer, const kiv::answer::Layout& layout, uint32_t items = 0);

  // Fills the common request fields: InitFrameConstants, destination =
  // station, source = master, the FC by the rule given, the PDU type, redundancy id 0,
  // the two lengths, length = 19 + extraBytes + parameterLength + dataLength,
  // RandomPduRef, trailer length. extraBytes is 2 for response PDUs the master
  // sends (error bytes before the parameters). The FC follows the station's
  // last FC on this line (FrameCounts.h), which is not moved
  // here: the request's Send stores its FC once the frame is written. False,
  // with nothing written into the telegram, when the frame would exceed 255
  // bytes.
  bool InitRequest(CTelegram& request, kiv::FcRule fcRule, uint8_t pduType,
                   uint16_t parameterLength, uint16_t dataLength, uint8_t extraBytes = 0);

  // The exception boundary of an Execute: returns run(), or, when an
  // exception leaves it, 1 with 769 for a failed allocation and
  // exceptionCode (61439 unless the service names another) for any other.
  template <typename F>
  int Guarded(F&& run, uint32_t exceptionCode = kiv::kErrException) {
    try {
      return std::forward<F>(run)();
    } catch (const std::bad_alloc&) {
      return Fail(kiv::kErrAllocation);
    } catch (...) {
      return Fail(exceptionCode);
    }
  }

  // Creates each telegram on the job's port and configuration, in the order
  // given; false when one of them could not be allocated (those that could
  // are kept, for the service's DeleteAll).
  template <typename... T>
  bool NewTelegrams(T*&... telegrams) {
    ((telegrams = new (std::nothrow) T(port_, config_)), ...);
    return ((telegrams != nullptr) && ...);
  }
  // Deletes each telegram and nulls its pointer.
  template <typename... T>
  static void DeleteAll(T*&... telegrams) {
    ((delete telegrams, telegrams = nullptr), ...);
  }

  // Stores the code and returns 1.
  int Fail(uint32_t code) {
    lastError_ = code;
    return kiv::kResultFailed;
  }
  // Copies the telegram's code and returns result.
  int FailWith(const CTelegram& telegram, int result) {
    lastError_ = telegram.GetLastKivError();
    return result;
  }
  // The host asked to terminate the job (terminateFlag set).
  bool TerminateRequested() const;
  // Clears terminateFlag; true when it was set.
  bool ConsumeTerminate();
  // Clears terminateFlag, stores 1 and returns 8.
  int Terminated();

  uint8_t stationAddress_ = 0;
  uint8_t masterAddress_ = 0;
  SerialPort* port_ = nullptr;
  ConfigData* config_ = nullptr;
  uint32_t lastError_ = 0;
  uint8_t* errorClassOut_ = nullptr;
  uint8_t* errorCodeOut_ = nullptr;

 private:
  template <typename Fn>
  static int Invoke(void* context) {
    return (*static_cast<Fn*>(context))();
  }
  // The poll loop shared by Exchange and AwaitStationTelegram.
  enum class PollEnd { kAnswer, kLeft, kFailed };
  struct PollLoop;
  PollEnd RunPollLoop(CTelegram& response, PollLoop& loop, int* result);
  // One transmission: Send, then WaitForShortAck. 0 with *acknowledged set;
  // else Send's result with the telegram's code, or 1 with 769 when Send
  // could not allocate, sendExceptionCode for another exception of Send and
  // ackExceptionCode for any of WaitForShortAck.
  int Transmit(CTelegram& telegram, uint32_t sendExceptionCode, uint32_t ackExceptionCode,
               bool* acknowledged);
  bool ReadyToRun();
  // Notes an exchange that failed (any result but 0, 4, 8 and the two
  // exchange reports); returns result.
  int NoteExchange(int result);

  // An exchange with the station failed: the destructor makes its frame
  // count start again.
  bool exchangeFailed_ = false;
};
