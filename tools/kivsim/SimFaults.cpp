/*
 * Turns fault texts into Fault records and applies them to the station's answers. ParseFault fills
 * a Fault, AddFault puts it in the station's list, BindFaults gives a fault without a request
 * number its first request, and MakeDelivery asks FindFault about one kind after another while it
 * builds the answer and the poll reactions. MakeDelivery changes PDU fields first and finished
 * bytes afterwards, and its checksum, trailer, truncation and noise steps rely on that order.
 */
#include "SimFaults.h"

#include <algorithm>
#include <cstdlib>

#include "SimFrames.h"
#include "StationImpl.h"

namespace kivsim {

namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};

// Searched by name in ParseFault and by kind in FaultKindName. "busy" and "silent" have no entry
// because ParseFault turns them into poll scripts before it looks here.
constexpr KindName kNames[] = {
    {FaultKind::kNoAck, "noack"},
    {FaultKind::kPollScript, "polls"},
    {FaultKind::kNeverAnswer, "never"},
    {FaultKind::kBadFcs, "badfcs"},
    {FaultKind::kBadEnd, "badend"},
    {FaultKind::kBadDa, "badda"},
    {FaultKind::kBadSa, "badsa"},
    {FaultKind::kStalePduRef, "stale"},
    {FaultKind::kBadProtocolId, "badpid"},
    {FaultKind::kLeMismatch, "le"},
    {FaultKind::kTruncate, "truncate"},
    {FaultKind::kNoise, "noise"},
    {FaultKind::kErrorBytes, "error"},
    {FaultKind::kWrongFc, "wrongfc"},
    {FaultKind::kOversizeLe, "oversize"},
    {FaultKind::kBadCrc, "badcrc"},
    {FaultKind::kNoCrc, "nocrc"},
    {FaultKind::kCloseLine, "close"},
    {FaultKind::kPduType, "pdutype"},
    {FaultKind::kParamLength, "plen"},
    {FaultKind::kStatusSilent, "status-silent"},
    {FaultKind::kStatusShortAck, "status-ack"},
    {FaultKind::kStatusBadEnd, "status-badend"},
};

// Counts that make bytes or poll reactions are bounded, so that a typo on the
// command line cannot make the station allocate without end.
constexpr uint32_t kMaxMadeCount = 100000;

// The number must use up the whole text: "12x" stops at the 'x' and fails. out is written on
// success only.
bool ParseCount(const std::string& s, uint32_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// The text is hex, so "17" gives 0x17, and "1716" is refused because it holds two bytes.
bool ParseByte(const std::string& s, uint8_t& out) {
  Bytes b;
  if (!ParseHex(s, b) || b.size() != 1) return false;
  out = b[0];
  return true;
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  for (const auto& k : kNames) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// Peels the parts off from the right (/station, *K, @N, =ARG) until rest holds the bare kind.
// "noise=5@2*3" sets requests to 3, then atRequest to 2, then arg to "5" and leaves "noise". The
// work is done on f, so out keeps its old value when the text is refused.
bool ParseFault(const std::string& text, Fault& out, std::string& why) {
  std::string rest = text;
  Fault f;
  static const std::string kStationSuffix = "/station";
  // The size test comes first because the start position for compare would wrap below zero on a
  // shorter text.
  if (rest.size() > kStationSuffix.size() &&
      rest.compare(rest.size() - kStationSuffix.size(), kStationSuffix.size(), kStationSuffix) ==
          0) {
    f.stationRequestsOnly = true;
    rest.resize(rest.size() - kStationSuffix.size());
  }
  const auto star = rest.find('*');
  if (star != std::string::npos) {
    // 0 is let through, since "*0" covers every request from the first one on.
    if (!ParseCount(rest.substr(star + 1), f.requests)) {
      why = "bad request count in \"" + text + "\"";
      return false;
    }
    rest.resize(star);
  }
  const auto at = rest.find('@');
  if (at != std::string::npos) {
    // "@0" is refused because 0 in atRequest already means that no number was given.
    if (!ParseCount(rest.substr(at + 1), f.atRequest) || f.atRequest == 0) {
      why = "bad request number in \"" + text + "\"";
      return false;
    }
    rest.resize(at);
  }
  std::string arg;
  const auto eq = rest.find('=');
  if (eq != std::string::npos) {
    arg = rest.substr(eq + 1);
    rest.resize(eq);
  }
  bool found = false;
  // Shorthands for a poll script: "busy=3" becomes "BBB", and plain "silent" becomes "S" as k
  // stays 1. They return here, past the name search and the argument checks below.
  if (rest == "busy" || rest == "silent") {
    f.kind = FaultKind::kPollScript;
    uint32_t k = 1;
    if (!arg.empty() && (!ParseCount(arg, k) || k > kMaxMadeCount)) {
      why = "bad count in \"" + text + "\"";
      return false;
    }
    f.script.assign(k, rest == "busy" ? 'B' : 'S');
    out = f;
    return true;
  }
  for (const auto& k : kNames) {
    if (rest == k.name) {
      f.kind = k.kind;
      found = true;
    }
  }
  if (!found) {
    why = "unknown fault \"" + rest + "\"";
    return false;
  }
  bool ok = true;
  switch (f.kind) {
    case FaultKind::kPollScript:
      f.script = arg;
      ok = !arg.empty() && arg.find_first_not_of("BS") == std::string::npos;
      break;
    case FaultKind::kBadEnd:
    case FaultKind::kPduType:
    case FaultKind::kBadProtocolId:
    // Without an argument value1 stays 0, which MakeDelivery takes as a request for the kind's
    // default byte.
    case FaultKind::kWrongFc: ok = arg.empty() || ParseByte(arg, f.value1); break;
    case FaultKind::kErrorBytes: {
      const auto colon = arg.find(':');
      // Both bytes are required: "error=81:04" gives 0x81 and 0x04, while "error=81" fails for
      // want of a colon.
      ok = colon != std::string::npos && ParseByte(arg.substr(0, colon), f.value1) &&
           ParseByte(arg.substr(colon + 1), f.value2);
      break;
    }
    case FaultKind::kNoAck:
    case FaultKind::kTruncate:
    case FaultKind::kCloseLine: ok = arg.empty() || ParseCount(arg, f.amount); break;
    case FaultKind::kNoise:
      ok = arg.empty() || (ParseCount(arg, f.amount) && f.amount <= kMaxMadeCount);
      break;
    case FaultKind::kParamLength:  // the field has 16 bits
      ok = arg.empty() || (ParseCount(arg, f.amount) && f.amount > 0 && f.amount <= 0xFFFF);
      break;
    case FaultKind::kOversizeLe:  // the LE byte holds at most 255
      ok = arg.empty() || (ParseCount(arg, f.amount) && f.amount <= 255);
      break;
    // The remaining kinds take no argument, so "badfcs=1" is refused rather than accepted with its
    // argument dropped.
    default: ok = arg.empty(); break;
  }
  if (!ok) {
    why = "bad argument in \"" + text + "\"";
    return false;
  }
  out = f;
  return true;
}

// The length bytes lie inside the range the FCS covers, so the sum is made again after the change
// and the length stays the only thing wrong. With amount 0x4000 a length of 0x0004 becomes 0x4004;
// the sum wraps at 16 bits.
void RaiseParameterLength(Bytes& frame, uint32_t amount) {
  constexpr size_t kAt = 13;  // parameter length, big-endian
  // Bytes 13 and 14 plus the FCS and end delimiter need 17 bytes; a shorter frame is left as it
  // is.
  if (frame.size() < kAt + 2 + 2) return;
  const uint32_t raised = ((uint32_t{frame[kAt]} << 8 | frame[kAt + 1]) + amount) & 0xFFFF;
  frame[kAt] = static_cast<uint8_t>(raised >> 8);
  frame[kAt + 1] = static_cast<uint8_t>(raised & 0xFF);
  frame[frame.size() - 2] = Fcs(frame.data(), 4, frame.size() - 2);
}

// ---------------------------------------------------------------------------
// How the station applies its faults

const BoundFault* Station::Impl::FindFault(FaultKind kind, uint32_t n, bool stationRequest) const {
  // The list is searched in the order of adding, so of two faults of one kind that cover the same
  // request the earlier one wins.
  for (const auto& f : faults) {
    if (f.fault.kind == kind && f.Covers(n) && (stationRequest || !f.fault.stationRequestsOnly))
      return &f;
  }
  return nullptr;
}

namespace {
bool IsStatusFault(FaultKind k) {
  return k == FaultKind::kStatusSilent || k == FaultKind::kStatusShortAck ||
         k == FaultKind::kStatusBadEnd;
}
}  // namespace

// Status requests are numbered apart from the others, so a fault takes its number only from a
// request of its own sort. Once first is set it stays, and later calls pass the fault by.
void Station::Impl::BindFaults(bool status, uint32_t n) {
  for (auto& f : faults) {
    if (f.first == 0 && IsStatusFault(f.fault.kind) == status) f.first = n;
  }
}

// Works on a copy of the PDU. Field faults go in before BuildSd2, so that lengths and FCS fit the
// altered fields and the receiver meets just the intended error; byte faults follow on the built
// frame.
Delivery Station::Impl::MakeDelivery(const Pdu& in, bool stationRequest) {
  const uint32_t n = requestNo;
  auto has = [&](FaultKind k) { return FindFault(k, n, stationRequest); };
  Pdu p = in;
  if (const auto* f = has(FaultKind::kErrorBytes)) {
    // An answer without error bytes has no place for the two values, so the fault leaves it
    // unchanged.
    if (p.hasErrorBytes) {
      p.errorClass = f->fault.value1;
      p.errorCode = f->fault.value2;
    }
  }
  if (const auto* f = has(FaultKind::kWrongFc)) p.fc = f->fault.value1 ? f->fault.value1 : 0x09;
  if (const auto* f = has(FaultKind::kBadProtocolId)) {
    p.protocolId = f->fault.value1 ? f->fault.value1 : 0x33;
  }
  if (has(FaultKind::kStalePduRef)) p.pduRef = static_cast<uint16_t>(p.pduRef + 1);
  if (has(FaultKind::kBadDa)) p.da = static_cast<uint8_t>(p.da + 1);
  if (has(FaultKind::kBadSa)) p.sa = static_cast<uint8_t>(p.sa + 1);
  if (const auto* f = has(FaultKind::kPduType))
    p.pduType = f->fault.value1 ? f->fault.value1 : 0x02;

  Delivery d;
  d.stationRequest = stationRequest;
  Bytes frame = BuildSd2(p);
  if (frame.size() > kMaxFrame) {
    // An application answer that does not fit: cut its data so the frame stays valid.
    const size_t over = frame.size() - kMaxFrame;
    // A frame of 260 bytes is 5 over, so the last 5 data bytes go; with fewer than that, data ends
    // up empty. The second BuildSd2 brings lengths and FCS into line.
    p.data.resize(p.data.size() > over ? p.data.size() - over : 0);
    frame = BuildSd2(p);
  }
  // The frame is put together by hand with a matching FCS, so only its length is out of range. The
  // old body is padded with zeros, or cut, to le bytes: the default 250 makes a frame of 4 + 250 +
  // 2 = 256 bytes.
  if (const auto* f = has(FaultKind::kOversizeLe)) {
    const size_t le = f->fault.amount ? std::min<size_t>(f->fault.amount, 255) : 250;
    Bytes body(frame.begin() + 4, frame.end() - 2);
    body.resize(le, 0x00);
    Bytes big{kSd2, static_cast<uint8_t>(le & 0xFF), static_cast<uint8_t>(le & 0xFF), kSd2};
    big.insert(big.end(), body.begin(), body.end());
    big.push_back(Fcs(big.data(), 4, big.size()));
    big.push_back(kEnd);
    frame = std::move(big);
  }
  // Has to run before the FCS fault, because it recomputes the FCS and would undo that one.
  if (const auto* f = has(FaultKind::kParamLength))
    RaiseParameterLength(frame, f->fault.amount ? f->fault.amount : 0x4000);
  // The repeated length lies outside the FCS range, so the FCS still fits.
  if (has(FaultKind::kLeMismatch)) frame[2] = static_cast<uint8_t>(frame[1] + 1);
  if (has(FaultKind::kBadFcs))
    frame[frame.size() - 2] = static_cast<uint8_t>(frame[frame.size() - 2] + 1);
  if (const auto* f = has(FaultKind::kBadEnd)) {
    frame.back() = f->fault.value1 ? f->fault.value1 : 0x17;
  }
  // The trailer is added after the faults above, so it is computed over the damaged bytes. Until
  // here the second byte from the end is the FCS; from here on it is the first CRC byte.
  if (CrcActive() && !has(FaultKind::kNoCrc)) {
    AppendCrc(frame);
    if (has(FaultKind::kBadCrc))
      frame[frame.size() - 2] = static_cast<uint8_t>(frame[frame.size() - 2] + 1);
  }
  // An amount beyond the frame's size empties it. By default a frame of 25 bytes loses 12 and
  // keeps 13.
  if (const auto* f = has(FaultKind::kTruncate)) {
    const size_t cut =
        f->fault.amount ? std::min<size_t>(f->fault.amount, frame.size()) : frame.size() / 2;
    frame.resize(frame.size() - cut);
  }
  // Comes after the truncation, so that the cut is measured on the answer alone. The default gives
  // 00 FF 00.
  if (const auto* f = has(FaultKind::kNoise)) {
    const size_t k = f->fault.amount ? f->fault.amount : 3;
    Bytes noise;
    for (size_t i = 0; i < k; ++i) noise.push_back(i % 2 ? 0xFF : 0x00);
    frame.insert(frame.begin(), noise.begin(), noise.end());
  }
  // Unlike truncate and noise, 0 is no default here: it closes the line in place of the answer.
  if (const auto* f = has(FaultKind::kCloseLine)) d.closeAfter = f->fault.amount;
  // The station's usual busy polls come before the script: two of them and a script "S" give
  // "BBS".
  d.polls = std::string(opts.busyPolls, 'B');
  if (const auto* f = has(FaultKind::kPollScript)) d.polls += f->fault.script;
  if (has(FaultKind::kNeverAnswer)) d.never = true;
  d.frame = std::move(frame);
  return d;
}

// first takes over atRequest; a 0 there leaves the fault waiting for BindFaults.
void Station::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> g(impl_->mu);
  BoundFault b;
  b.fault = fault;
  b.first = fault.atRequest;
  impl_->faults.push_back(b);
}

// Empties the list only. The request count runs on, so a later "@N" still counts from where it
// began.
void Station::ClearFaults() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.clear();
}

}  // namespace kivsim
