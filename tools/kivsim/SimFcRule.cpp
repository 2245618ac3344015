/*
 * Predicts the FC a master must write next from the last one it wrote, and judges the one that
 * came. Check asks Expected, falls back on the legal values while the history is unknown, and
 * stores the FC either way, so frames have to be fed in the order they were written.
 */
#include "SimFcRule.h"

#include <cstdio>

#include "SimFrames.h"

namespace kivsim {

// With 0x5C as the last FC, a new poll must carry 0x7C and a repeated one 0x5C. After a fresh
// start last_ is 0, which leads a request to 0x6C.
std::optional<uint8_t> FcModel::Expected(FcFrame kind) const {
  if (!known_) return std::nullopt;
  switch (kind) {
    case FcFrame::kRequest: return last_ == kFcRequestA ? kFcRequestB : kFcRequestA;
    case FcFrame::kTransferRequest:
    case FcFrame::kPoll: return last_ == kFcRequestB ? kFcPollB : kFcRequestB;
    case FcFrame::kRepeatedPoll: return last_ == kFcRequestB ? kFcRequestB : kFcPollB;
  }
  return std::nullopt;
}

bool FcModel::Check(FcFrame kind, uint8_t fc, std::string& why) {
  bool ok;
  char buf[160];
  if (kind == FcFrame::kRequest && fc == kFcRequestA) {
    ok = true;  // the count starts again: never a repetition
  } else if (const auto expected = Expected(kind)) {
    ok = fc == *expected;
    if (!ok) {
      std::snprintf(buf, sizeof buf, "%s carries FC 0x%02X, expected 0x%02X (last FC 0x%02X)",
                    FcFrameName(kind), fc, *expected, last_);
    }
  } else {
    // Unknown history: only the values the rule can produce for this kind.
    ok = kind == FcFrame::kRequest ? (fc == kFcRequestA || fc == kFcRequestB)
                                   : (fc == kFcRequestB || fc == kFcPollB);
    if (!ok) std::snprintf(buf, sizeof buf, "%s carries FC 0x%02X", FcFrameName(kind), fc);
  }
  // buf holds text only on the failing paths.
  if (!ok) why = buf;
  last_ = fc;
  known_ = true;
  return ok;
}

const char* FcFrameName(FcFrame kind) {
  switch (kind) {
    case FcFrame::kRequest: return "request";
    case FcFrame::kTransferRequest: return "transfer request";
    case FcFrame::kPoll: return "poll";
    case FcFrame::kRepeatedPoll: return "repeated poll";
  }
  return "frame";
}

}  // namespace kivsim
