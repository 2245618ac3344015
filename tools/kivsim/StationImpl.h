// Inner state of kivsim::Station, shared by the link part (Station.cpp) and the
// station applications (StationApps.cpp). Not part of the simulator's API.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "SimFcRule.h"
#include "Station.h"

namespace kivsim {

using Clock = std::chrono::steady_clock;

// A frame the station hands over on a poll (or, in CRC mode, by itself).
struct Delivery {
  Bytes frame;                   // as it goes on the line (faults applied, CRC appended)
  std::string polls;             // reactions to the polls before it: 'B' busy, 'S' silent
  bool never = false;            // never handed over
  size_t closeAfter = SIZE_MAX;  // close the line after this many bytes of it
  bool stationRequest = false;   // a request of the station (target-driven download)
};

struct BoundFault {
  Fault fault;
  uint32_t first = 0;  // request number it starts at; 0 while unbound
  bool Covers(uint32_t n) const {
    return first != 0 && n >= first && (fault.requests == 0 || n < first + fault.requests);
  }
};

struct OutItem {
  Bytes bytes;
  size_t closeAfter = SIZE_MAX;  // close the line after this many bytes
  bool close = false;            // only close the line
  double charMs = 0;             // pacing: time per character, 0 for none
  size_t burstBytes = 0;         // bursts of this many bytes, 0 for none
  double burstPauseMs = 0;       // the pause after each burst
  Clock::time_point from;        // pacing: when the line may start sending it
};

struct UploadState {
  bool active = false;
  uint16_t pduRef = 0;
  std::array<uint8_t, 4> id{{0, 0, 0, 0}};
  Bytes name;
  Bytes block;
  size_t offset = 0;
  uint32_t segments = 0;
};

struct MsDownloadState {
  bool active = false;
  uint16_t pduRef = 0;
  Bytes name;
  Bytes received;
  bool lastSeen = false;
};

struct TdDownloadState {
  enum class Phase { kIdle, kSendSegment, kAwaitSegment, kSendEnd, kAwaitEnd };
  Phase phase = Phase::kIdle;
  uint16_t stationRef = 0;  // PDU reference of the station's request being answered
  uint16_t nextRef = 0x4000;
  Bytes name;
  Bytes received;
  bool aborted = false;
};

struct Station::Impl {
  explicit Impl(Options o);

  // --- shared with the API, guarded by mu ---
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t changes = 0;
  Options opts;
  Clock::time_point t0 = Clock::now();
  std::vector<Violation> violations;
  std::vector<LoggedFrame> log;
  double latenessMs = 0;  // paced frames: sum of how late each ended
  uint32_t pacedFrames = 0;
  std::set<uint8_t> masters;
  uint32_t requestNo = 0;
  uint32_t statusNo = 0;
  bool lineClosed = false;
  std::vector<BoundFault> faults;
  std::deque<OutItem> out;
  std::function<void(const LoggedFrame&)> frameHandler;
  std::function<void(const Violation&)> violationHandler;
  AppHook hook;
  std::vector<Violation> pendingViolationEvents;  // handed to the handler without the lock
  std::vector<LoggedFrame> pendingFrameEvents;

  // Applications.
  std::map<Bytes, VarEntry> vars;
  std::map<Bytes, uint8_t> itemReturnCodes;
  int itemCountDelta = 0;
  std::map<Bytes, Bytes> blocks;
  TransferRecord transfers;
  bool programRunning = false;
  std::optional<Answer> universalAnswer;
  std::optional<Answer> de2Answer;
  UploadState upload;
  MsDownloadState ms;
  TdDownloadState td;
  uint32_t nextUploadId = 1;
  ModemState modem;

  // --- the line, used by the serving thread (and by the API before Start) ---
  int fd = -1;
  int slaveFd = -1;
  int wake[2] = {-1, -1};
  std::string path;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};

  // Receiving.
  Bytes rx;
  Clock::time_point rxStart;
  uint32_t deviceBaud = 0;  // the rate of an opened device; 0 on a pseudo-terminal
  // While a received frame is handled under pacing: when it ended on the line.
  std::optional<Clock::time_point> replyFrom;
  // While a received frame is handled: when its first byte arrived (its log time).
  std::optional<Clock::time_point> frameSeenAt;
  Clock::time_point lineFreeAt;  // serving thread: when the last paced output ended
  Bytes garbage;
  std::string cmdLine;
  Bytes cmdJunk;

  // Link state. The frame-count model is kept per station address served and
  // per master, as a station keeps the frame-count bit of each master.
  std::map<uint16_t, FcModel> fcModels;
  uint8_t exchangeAddress = 0;  // the station address of the current exchange
  bool pollsLegal = false;
  bool lastPollSilent = false;
  int exchangeMaster = -1;
  Bytes lastSd2;
  bool lastSd2Acked = true;
  bool lastSd2Repeatable = false;  // no poll since lastSd2: the same FC repeats it
  bool lastSd2Executed = false;    // lastSd2 was dispatched; its answer is kept
  uint32_t sendCount = 0;
  Request current;                   // the latest request
  std::optional<Delivery> delivery;  // what the next poll gets
  std::optional<Clock::time_point> crcDue;

  // Helpers (mu held).
  // Brings a function variable's value to `now` (a fixed one stays).
  void CurrentValue(VarEntry& e, Clock::time_point now);
  void Changed();
  void AddViolation(const std::string& rule, const std::string& detail);
  void LogFrame(bool fromMaster, const Bytes& bytes);
  void Send(Bytes bytes, size_t closeAfter = SIZE_MAX);
  bool CrcActive() const;
  // One of the addresses this station answers to.
  bool Serves(uint8_t address) const;
  FcModel& Fc(uint8_t station, uint8_t master);
  bool ModemCommandMode() const { return opts.modem && !modem.connected; }
  // A fault limited to the station's own requests is found only for them.
  const BoundFault* FindFault(FaultKind kind, uint32_t n, bool stationRequest = false) const;
  void BindFaults(bool status, uint32_t n);

  // Receive path (mu held through lk; hooks run with it released).
  void ProcessRx(std::unique_lock<std::mutex>& lk, Clock::time_point now);
  void FlushGarbage();
  void FlushCmdJunk();
  bool HandleCommandByte(uint8_t b);
  void HandleCommand(const std::string& line);
  void HandleSd1(const Bytes& frame);
  void HandleSd2(std::unique_lock<std::mutex>& lk, const Bytes& frame);
  void HandlePoll(uint8_t da, uint8_t sa, uint8_t fcByte);
  void HandleStatus(uint8_t da, uint8_t sa);
  void Deliver();
  void AfterDelivery();
  std::optional<Clock::time_point> NextDeadline() const;
  void OnTimers(std::unique_lock<std::mutex>& lk, Clock::time_point now);
  double CharMs() const;
  size_t RxFrameLength() const;  // of the frame in rx, as far as its start tells
  Clock::time_point FrameDeadline() const;

  // Answers.
  Delivery MakeDelivery(const Pdu& pdu, bool stationRequest);
  Pdu AnswerPdu(const Answer& a, const Request& req) const;
  bool IsTransferRequest(const Pdu& pdu) const;

  // Applications (mu held through lk; StationApps.cpp).
  std::optional<Answer> Dispatch(std::unique_lock<std::mutex>& lk, const Request& req);
  Answer ReadVars(const Request& req);
  Answer WriteVars(const Request& req);
  Answer UploadBegin(const Request& req);
  Answer UploadSegment(const Request& req);
  Answer UploadEnd(const Request& req);
  Answer MsBegin(const Request& req);
  Answer MsSegment(const Request& req);
  Answer MsEnd(const Request& req);
  Answer TdBegin(const Request& req);
  std::optional<Answer> TdResponse(const Request& req);
  Pdu TdStationRequest();
  Answer Program(const Request& req, bool start);
  Answer Association(const Request& req);
  Answer Universal(const Request& req);
  Answer De2(const Request& req);
  void RequestRule(const std::string& detail) { AddViolation("request", detail); }

  // Serving thread.
  void Run();
  void WriteOut(const OutItem& item);
  void CloseFds();
  bool SleepUntil(Clock::time_point t);
  void HandOverEvents(std::unique_lock<std::mutex>& lk);
};

}  // namespace kivsim
