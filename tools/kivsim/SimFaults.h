// Fault script of the simulated station: what it does wrong, and when.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivsim {

enum class FaultKind {
  // Short acknowledgement and polls (the answer itself stays correct).
  kNoAck,        // withhold 0xE5 for the first `amount` sends of the request (default 1)
  kPollScript,   // reactions to the first polls: `script` of 'B' (busy, 0xE5) and 'S' (silent)
  kNeverAnswer,  // acknowledge the request, then leave every poll unanswered
  // The answer frame.
  kBadFcs,         // FCS off by one
  kBadEnd,         // end delimiter `value1` (default 0x17) instead of 0x16
  kBadDa,          // DA of the answer is not the master's address
  kBadSa,          // SA of the answer is not the station's address
  kStalePduRef,    // PDU reference of the answer differs from the request's
  kBadProtocolId,  // protocol id `value1` (default 0x33) instead of 0x32
  kLeMismatch,     // LEr = LE + 1
  kTruncate,       // leave out the last `amount` bytes of the answer (default: half of it)
  kNoise,          // `amount` noise bytes (0x00, 0xFF, ...; default 3) before the answer
  kErrorBytes,     // error class `value1` and error code `value2` in the answer
  kWrongFc,        // answer FC `value1` (default 0x09) instead of 0x08
  kOversizeLe,     // announce LE `amount` (default 250, above 249; at most 255), send that many
  kBadCrc,         // CRC mode: trailer off by one
  kNoCrc,          // CRC mode: no trailer
  kCloseLine,      // close the line after `amount` bytes of the answer (0: instead of it)
  kPduType,        // PDU type `value1` (default 0x02) in the header; the layout stays
  kParamLength,    // parameter length in the header raised by `amount` (default 0x4000)
  // FDL status requests; `atRequest` counts status requests here.
  kStatusSilent,    // no reply
  kStatusShortAck,  // 0xE5 instead of the SD1 reply
  kStatusBadEnd,    // the reply's sixth byte is 0x17
};

// One fault. It applies to the request numbered `atRequest` (requests are the
// new SD2 frames the master sends, counted from 1; a request sent again with
// the same FC before any poll is a repetition and does not count) and to the
// `requests - 1` requests after it.
struct Fault {
  FaultKind kind = FaultKind::kBadFcs;
  uint32_t atRequest = 0;  // 0: the first request received after the fault was added
  uint32_t requests = 1;   // number of requests covered; 0: every request from then on
  uint32_t amount = 0;     // count the kind uses (sends, bytes, LE), 0 for its default
  uint8_t value1 = 0;      // byte the kind uses (error class, FC, end delimiter ...)
  uint8_t value2 = 0;      // second byte (error code)
  std::string script;      // kPollScript only
  // The fault leaves the answers to the master's requests alone and applies
  // only to the requests the station itself sends in a target-driven download
  // (its segment and end requests), so that its first segment request can be
  // hit without its begin answer.
  bool stationRequestsOnly = false;

  static Fault Of(FaultKind kind, uint32_t atRequest = 0, uint32_t amount = 0) {
    Fault f;
    f.kind = kind;
    f.atRequest = atRequest;
    f.amount = amount;
    return f;
  }
  static Fault NoAck(uint32_t sends, uint32_t atRequest = 0) {
    return Of(FaultKind::kNoAck, atRequest, sends);
  }
  static Fault Polls(std::string reactions, uint32_t atRequest = 0) {
    Fault f = Of(FaultKind::kPollScript, atRequest);
    f.script = std::move(reactions);
    return f;
  }
  static Fault Busy(uint32_t polls, uint32_t atRequest = 0) {
    return Polls(std::string(polls, 'B'), atRequest);
  }
  static Fault Silent(uint32_t polls, uint32_t atRequest = 0) {
    return Polls(std::string(polls, 'S'), atRequest);
  }
  static Fault Error(uint8_t errorClass, uint8_t errorCode, uint32_t atRequest = 0) {
    Fault f = Of(FaultKind::kErrorBytes, atRequest);
    f.value1 = errorClass;
    f.value2 = errorCode;
    return f;
  }
};

// Parses the text form used by the program's --fault option:
//   KIND[=ARG][@N][*K][/station]
// KIND is one of noack, polls, busy, silent, never, badfcs, badend, badda, badsa,
// stale, badpid, le, truncate, noise, error, wrongfc, oversize, badcrc, nocrc,
// close, status-silent, status-ack, status-badend. ARG is a count (noack, busy,
// silent, truncate, noise, oversize, close), a script of B/S (polls), a hex byte
// (badend, badpid, wrongfc) or two hex bytes CLASS:CODE (error). @N binds the
// fault to request N, *K covers K requests (*0: all), /station limits it to the
// station's own requests. Returns false with a reason.
bool ParseFault(const std::string& text, Fault& out, std::string& why);

// Name of a kind as in the text form.
const char* FaultKindName(FaultKind kind);

// kParamLength: raises the parameter length of an SD2 frame (without CRC
// trailer) by amount and repairs its FCS.
void RaiseParameterLength(std::vector<uint8_t>& frame, uint32_t amount);

}  // namespace kivsim
