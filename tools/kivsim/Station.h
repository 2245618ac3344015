// kivsim: a simulated controller station on a pseudo-terminal or serial device.
//
// The station plays the passive side of the link: it acknowledges SD2 requests
// with 0xE5, answers polls with 0xE5 while busy and with its SD2 answer when
// ready, answers the FDL status request, and (in CRC mode) sends its answers by
// itself. It checks everything the master writes and records each broken rule
// as a Violation, so end-to-end tests can assert that the master broke none.
//
// The frame-count rule is checked per station address and master, against a
// model of the master's last FC toward that station: a new request takes
// 0x5C after 0x6C and 0x6C otherwise (0x6C is always allowed); transfer
// follow-ups (upload segment and end, master-driven download segment and end,
// the master's answers in a target-driven download) and new polls take 0x7C
// after 0x5C and 0x5C otherwise; a poll after a poll the station left
// unanswered repeats its FC; a request the station did not acknowledge may come
// again byte for byte. The frame-count bit (0x20) counts only when the valid
// bit (0x10) is set: a request with FC 0x5C or 0x7C equal to the last one from
// that master, with no poll between, is a repetition and answered from the kept
// answer; a request with 0x6C is always a new one. With freshMaster the model
// starts at 0 (first request 0x6C); a station that meets a master which
// already ran sets freshMaster = false.
//
// Built-in applications (answers carry FC 0x08, PDU type 3, error bytes 00 00,
// the request's PDU reference, unless a fault or the options say otherwise):
//   04 read    items answered FF ts len value from the variable store (length in
//              bits for transport size 4, else bytes); unknown items 0A 00 00 00
//   05 write   values stored; one answer byte per item (FF)
//   1D/1E/1F   upload from the block store (segments 1E more L 00 FB bytes)
//   FA/FB/FC   master-driven download into the block store (not on an abort)
//   1A         target-driven download: after the begin answer the station
//              sends its segment requests 1B and its end request 1C (PDU type 1,
//              parameters from 17) as its answers to polls
//   28/29      program start and stop: answer fc 00; refusals scriptable
//   F0         setup: the proposed values echoed or replaced
//   other      universal: parameters and data echoed, or a scripted answer
//   PDU 7      DE2: parameters and data echoed, PDU type 7 without error bytes
// In CRC mode an answer goes out crcAnswerDelayMs after its request.
//
// Threads: the station serves on a thread of its own (blocked in poll()). Every
// public member may be called from any thread at any time; each takes the
// station's lock briefly. Handlers (trace, violation, application hook) run on
// the station's thread with the lock released; they must not call Stop().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SimFaults.h"
#include "SimFrames.h"
#include "SimVarFunction.h"

namespace kivsim {

// A rule the master broke. Rules (short names):
//   garbage        bytes that start no frame
//   truncated      a frame that did not arrive completely
//   le-mismatch    LE differs from LEr, or the fourth byte of an SD2 frame is not 0x68
//   length         LE below the PDU header, or PDU lengths that do not fit the frame
//   fcs            wrong frame check byte
//   end            end delimiter is not 0x16
//   crc            CRC mode: trailer differs from the CRC of the frame
//   crc-missing    CRC mode: SD2 frame without its trailer
//   sa             SA is not the expected master (or changed within an exchange)
//   fc-sequence    FC breaks the frame-count rule
//   poll-before-request  a poll while no acknowledged request awaits its answer
//   poll-in-crc-mode     a poll (or FDL status request) written in CRC mode
//   sd1-fc         an SD1 frame with an FC that is neither a poll nor 0x49
//   protocol-id    a request whose protocol id is not 0x32
//   request        a transfer follow-up (or, with strictRequests, any request)
//                  whose parameters break its service's layout
//   modem          bytes or commands the modem did not expect
struct Violation {
  std::string rule;
  std::string detail;
};

// One frame on the line (or one run of garbage bytes), in order of appearance.
struct LoggedFrame {
  bool fromMaster = false;
  std::vector<uint8_t> bytes;
  uint64_t atMs = 0;  // milliseconds since the station was constructed
  // The steady clock's time in ns: when a frame of the master began to arrive,
  // when one of the station's had been written.
  uint64_t atNs = 0;
};

// A request as the applications see it (after every check passed).
struct Request {
  uint32_t number = 0;  // 1-based count of new requests
  uint8_t master = 0;   // SA of the frame
  uint8_t fc = 0;
  uint8_t protocolId = kProtocolId;
  uint8_t pduType = 1;
  uint16_t redundancyId = 0;
  uint16_t pduRef = 0;
  uint8_t errorClass = 0;  // PDU types 2 and 3 only (the master's own answers)
  uint8_t errorCode = 0;
  Bytes params;
  Bytes data;
  Bytes frame;  // as received, without CRC trailer
};

// What the station answers. Defaults make a positive acknowledgement with data.
struct Answer {
  uint8_t fc = kFcResponse;
  uint8_t pduType = 3;
  std::optional<bool> errorBytes;  // unset: from the PDU type (2 and 3 carry them)
  uint8_t errorClass = 0;
  uint8_t errorCode = 0;
  Bytes params;
  Bytes data;
  std::optional<uint16_t> pduRef;  // unset: the request's
  uint8_t protocolId = kProtocolId;
  bool silent = false;  // no answer at all: every poll stays unanswered
};

// Returns an answer, or nothing to let the built-in applications answer.
using AppHook = std::function<std::optional<Answer>(const Request&)>;

struct VarEntry {
  Bytes value;
  uint8_t transportSize = 4;  // 4: length counts bits, else bytes
  // Set: the value follows this function of time (and `value` is the last
  // one read); a write replaces it by a fixed value.
  std::optional<VarFunction> function = std::nullopt;
};

struct ModemState {
  bool connected = false;  // in data mode
  uint32_t dials = 0;
  uint32_t hangups = 0;
  uint32_t escapes = 0;
  std::vector<std::string> commands;  // every command line, without its '\r'
};

struct TransferRecord {
  uint32_t uploads = 0;           // completed uploads (end request answered)
  uint32_t msDownloads = 0;       // master-driven downloads stored
  uint32_t tdDownloads = 0;       // target-driven downloads stored
  uint32_t msAborts = 0;          // end requests with P[2..3] = 80 03
  uint32_t tdAborts = 0;          // segment answers with error bytes 80 03
  uint32_t segmentsSent = 0;      // upload segments answered
  uint32_t segmentsReceived = 0;  // download slices received
};

enum class DialResult { kConnect, kNoCarrier, kSilent };

struct ModemOptions {
  std::string ok = "OK\r\n";
  std::string connect = "CONNECT 9600\r\n";
  std::string noCarrier = "NO CARRIER\r\n";
  DialResult dialResult = DialResult::kConnect;
  uint32_t failDials = 0;  // the first failDials dials get failResult, later ones connect
  DialResult failResult = DialResult::kNoCarrier;
  bool answerHangup = true;  // "OK\r\n" after ATH0 like any other command
};

struct UploadOptions {
  size_t segmentSize = 228;       // bytes per segment; 228 fills a 255-byte frame
  bool lengthText = true;         // announce the block length in the begin answer
  uint32_t badMarkerSegment = 0;  // n-th segment (1-based) carries marker FB 00
  uint32_t errorSegment = 0;      // n-th segment is answered with the error bytes below
  uint8_t errorClass = 0x81;
  uint8_t errorCode = 0x04;
  uint32_t closeAfterSegments = 0;  // close the line instead of the segment after k
  std::array<uint8_t, 2> unknownBlockError{{0x81, 0x04}};  // begin of a missing block
  // Set: the begin answer announces this text in place of the block's length.
  std::optional<std::string> announcedLength;
};

struct DownloadOptions {
  std::array<uint8_t, 2> endStatus{{0, 0}};  // P[2..3] of the station's end request
};

struct ProgramOptions {
  // A refusal answers with error class and code (at least one non-zero) and
  // puts `param2` in the second parameter byte; the state is left unchanged.
  bool refuseStart = false;
  bool refuseStop = false;
  uint8_t errorClass = 0x85;
  uint8_t errorCode = 0x00;
  uint8_t param2 = 0x07;
};

struct AssociationOptions {
  // Unset: echo the proposed values; set: answer these instead.
  std::optional<uint8_t> setupByte;
  std::optional<uint16_t> value1, value2, value3;
};

struct StationOptions {
  uint8_t address = 2;
  // Further addresses served on the same line (a multi-drop line): each
  // answers as a station of its own, with frame-count state of its own; the
  // variables, blocks and program state are shared. Frames for addresses not
  // served are ignored.
  std::vector<uint8_t> addresses;
  int expectedMaster = -1;        // SA the master must use; -1: any (all are recorded)
  bool crcMode = false;           // CRC trailer on SD2 frames, no polls, no 0xE5
  uint32_t paceBaud = 0;          // 0: no pacing; else 11 bits per character at this rate
  // A bursty line, as USB serial adapters give it: every frame the station
  // sends goes out burstBytes at a time (0: in one piece), with a pause of
  // burstPauseMs after each burst (on top of the pacing).
  size_t burstBytes = 0;
  double burstPauseMs = 0;
  bool modem = false;             // a Hayes modem in front of the station
  bool freshMaster = true;        // the master was just loaded: its first request carries 0x6C
  uint32_t busyPolls = 0;         // 0xE5 answers to polls before every answer
  uint32_t crcAnswerDelayMs = 0;  // CRC mode: time before an answer goes out
  uint8_t fdlStatus = 0x00;       // function code byte of the FDL status reply
  uint32_t frameTimeoutMs = 200;  // a started frame must be complete within this
  size_t logLimit = 0;            // frames Log() keeps at least (the latest); 0 all
  uint32_t deviceBaud = 9600;     // OpenDevice only
  // A request that opens an exchange (read, write, upload or download begin,
  // program start or stop, setup) whose layout does not fit its function code
  // may have been composed by a host through the universal service: it is
  // answered as a universal request, and recorded as rule "request" only when
  // this is set. Follow-up requests of transfers are always checked.
  bool strictRequests = false;
  ModemOptions modemOptions;
  UploadOptions upload;
  DownloadOptions download;
  ProgramOptions program;
  AssociationOptions association;
};

class Station {
 public:
  using DialResult = kivsim::DialResult;
  using ModemOptions = kivsim::ModemOptions;
  using UploadOptions = kivsim::UploadOptions;
  using DownloadOptions = kivsim::DownloadOptions;
  using ProgramOptions = kivsim::ProgramOptions;
  using AssociationOptions = kivsim::AssociationOptions;
  using Options = StationOptions;

  explicit Station(Options options = {});
  ~Station();  // stops and closes
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Opens a new pseudo-terminal (raw mode) and returns the slave path for the
  // master to open; empty on failure. The station keeps the slave open too, so
  // that the master may close and reopen it.
  std::string OpenPty();
  // Opens a serial device (raw, deviceBaud, 8N1). False on failure.
  bool OpenDevice(const std::string& path);
  // Path of the slave side of the pseudo-terminal (or the device).
  std::string Path() const;

  void Start();  // serve on its own thread
  void Stop();   // idempotent; the line stays open until destruction

  // Options can be changed while serving; they count from the next frame on.
  Options GetOptions() const;
  void SetOptions(const Options& options);

  std::vector<Violation> Violations() const;
  void ClearViolations();
  std::vector<LoggedFrame> Log() const;  // every frame in both directions, in order
  void ClearLog();
  std::set<uint8_t> MastersSeen() const;
  uint32_t RequestCount() const;        // new SD2 requests received
  uint32_t StatusRequestCount() const;  // FDL status requests received
  bool LineClosed() const;              // closed by a fault, CloseLine() or the device
  // Paced lines: how much later than its line time allows each frame the
  // station sent ended, summed in ms (the simulator's own share of a run's
  // time), and the number of frames counted. ClearLog resets both.
  double LatenessMs() const;
  uint32_t PacedFrames() const;

  // Waiting helpers for tests; true when the condition held within timeoutMs.
  bool WaitForFrames(size_t count, int timeoutMs) const;  // log entries
  bool WaitForRequests(uint32_t count, int timeoutMs) const;
  // Waits until pred() holds; pred runs on the calling thread without the lock
  // and may call the station's members.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) const;

  // Fault script.
  void AddFault(const Fault& fault);
  void ClearFaults();

  // Variables: keyed by the item bytes itemSpec, addressLength, address.
  void SetVar(const Bytes& item, const Bytes& value, uint8_t transportSize = 4);
  std::optional<VarEntry> GetVar(const Bytes& item) const;
  // A variable that changes with time (SimVarFunction.h), e.g. "sine(0,100,5)".
  bool SetVarFunction(const Bytes& item, const std::string& function, uint8_t transportSize = 4,
                      std::string* error = nullptr);
  // Lines "item-hex value [transport-size]", the value as hex bytes or as a
  // function of time; '#' starts a comment.
  bool LoadVars(const std::string& path, std::string* error = nullptr);
  // Answers this item with the return code rc and no value (reads and writes).
  void SetItemReturnCode(const Bytes& item, uint8_t rc);
  // Answers reads and writes with an item count off by delta (0: correct).
  void SetItemCountDelta(int delta);

  // Blocks: keyed by the name bytes of the transfer requests.
  void SetBlock(const Bytes& name, const Bytes& bytes);
  std::optional<Bytes> GetBlock(const Bytes& name) const;
  bool LoadBlock(const Bytes& name, const std::string& path, std::string* error = nullptr);
  TransferRecord Transfers() const;

  // Program state.
  bool ProgramRunning() const;
  void SetProgramRunning(bool running);

  // Universal (PDU type 1, other function codes) and DE2 (PDU type 7) answers:
  // unset echoes the request's parameters and data.
  void SetUniversalAnswer(std::optional<Answer> answer);
  void SetDe2Answer(std::optional<Answer> answer);

  // Generic application hook, asked first for every request.
  void SetAppHook(AppHook hook);

  ModemState Modem() const;

  // Trace handlers (station thread).
  void SetFrameHandler(std::function<void(const LoggedFrame&)> handler);
  void SetViolationHandler(std::function<void(const Violation&)> handler);

  // Writes raw bytes to the line (tests of the master's input handling).
  void Inject(const Bytes& bytes);
  // Closes the line: the master sees a hang-up on its side.
  void CloseLine();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivsim
