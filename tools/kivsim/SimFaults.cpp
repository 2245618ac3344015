#include "SimFaults.h"

#include <cstdlib>

#include "SimFrames.h"

namespace kivsim {

namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};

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

bool ParseCount(const std::string& s, uint32_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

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

bool ParseFault(const std::string& text, Fault& out, std::string& why) {
  std::string rest = text;
  Fault f;
  static const std::string kStationSuffix = "/station";
  if (rest.size() > kStationSuffix.size() &&
      rest.compare(rest.size() - kStationSuffix.size(), kStationSuffix.size(), kStationSuffix) ==
          0) {
    f.stationRequestsOnly = true;
    rest.resize(rest.size() - kStationSuffix.size());
  }
  const auto star = rest.find('*');
  if (star != std::string::npos) {
    if (!ParseCount(rest.substr(star + 1), f.requests)) {
      why = "bad request count in \"" + text + "\"";
      return false;
    }
    rest.resize(star);
  }
  const auto at = rest.find('@');
  if (at != std::string::npos) {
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
    case FaultKind::kWrongFc: ok = arg.empty() || ParseByte(arg, f.value1); break;
    case FaultKind::kErrorBytes: {
      const auto colon = arg.find(':');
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
    default: ok = arg.empty(); break;
  }
  if (!ok) {
    why = "bad argument in \"" + text + "\"";
    return false;
  }
  out = f;
  return true;
}

void RaiseParameterLength(Bytes& frame, uint32_t amount) {
  constexpr size_t kAt = 13;  // parameter length, big-endian
  if (frame.size() < kAt + 2 + 2) return;
  const uint32_t raised = ((uint32_t{frame[kAt]} << 8 | frame[kAt + 1]) + amount) & 0xFFFF;
  frame[kAt] = static_cast<uint8_t>(raised >> 8);
  frame[kAt + 1] = static_cast<uint8_t>(raised & 0xFF);
  frame[frame.size() - 2] = Fcs(frame.data(), 4, frame.size() - 2);
}

}  // namespace kivsim
