#include "AnswerLayout.h"

#include "KivErrors.h"
#include "Telegram.h"

namespace frame = kiv::frame;

namespace kiv::answer {

namespace {

constexpr uint8_t kAnswer = 3;
constexpr uint8_t kDe2 = 7;
constexpr uint8_t kStationRequest = 1;

// Each item of a read answer: return code, transport size, length (2 bytes).
constexpr uint32_t kItemHeader = 4;
// A segment's data field: length L (2 bytes) and the marker 00 FB.
constexpr uint32_t kSegmentHeader = 4;
constexpr uint16_t kDataMarker = 0x00FB;
// The upload's begin answer: parameters up to the identifier, the length
// text's count at P[8], the length-text flag at P[2].
constexpr uint32_t kBeginParameters = 8;
constexpr uint32_t kLengthTextFlag = 2;

constexpr uint16_t kNoLimit = 0xFFFF;

// One row per Function, in its order.
constexpr Layout kTable[] = {
    {"read", 0x04, kAnswer, kErrAnswerType, true, Params::kItemCount, 2, 2, Data::kItems},
    {"write", 0x05, kAnswer, kErrAnswerType, true, Params::kItemCount, 2, 2, Data::kAny},
    {"upload begin", 0x1D, kAnswer, kErrAnswerType, true, Params::kUploadBegin, 8, 8 + 1 + 255,
     Data::kNone},
    {"upload segment", 0x1E, kAnswer, kErrAnswerType, true, Params::kRange, 2, 2, Data::kSegment},
    {"upload end", 0x1F, kAnswer, kErrAnswerType, true, Params::kRange, 1, 1, Data::kNone},
    {"download begin", 0x1A, kAnswer, kErrAnswerType, true, Params::kRange, 1, 1, Data::kNone},
    // The station's own requests are read for P[0] (and the end request for
    // its status at P[2], P[3]); their name behind is not judged.
    {"station's segment request", 0x1B, kStationRequest, kErrSegmentPduType, false, Params::kRange,
     1, kNoLimit, Data::kAny},
    {"station's end request", 0x1C, kStationRequest, kErrAnswerFc, false, Params::kRange, 4,
     kNoLimit, Data::kAny},
    {"download begin", 0xFA, kAnswer, kErrAnswerType, true, Params::kRange, 1, 1, Data::kNone},
    {"download segment", 0xFB, kAnswer, kErrAnswerType, true, Params::kRange, 1, 1, Data::kNone},
    {"download end", 0xFC, kAnswer, kErrAnswerType, true, Params::kRange, 1, 1, Data::kNone},
    // The echo, and the reason byte that a refusal carries (an accepted answer
    // may carry it too).
    {"program start", 0x28, kAnswer, kErrAnswerType, true, Params::kRange, 1, 2, Data::kNone},
    {"program stop", 0x29, kAnswer, kErrAnswerType, true, Params::kRange, 1, 2, Data::kNone},
    {"universal", 0, kAnswer, kErrAnswerType, true, Params::kAny, 0, kNoLimit, Data::kAny},
    // Function code, setup byte and three values; the echo is not examined.
    {"association", 0, kAnswer, kErrAnswerType, true, Params::kRange, 8, 8, Data::kNone},
    // The leading 0x00 is a parameter byte (checked by the service, 266).
    {"DE2", 0, kDe2, kErrAnswerType, false, Params::kRange, 1, kNoLimit, Data::kAny},
};
static_assert(sizeof kTable / sizeof kTable[0] == static_cast<size_t>(Function::kCount),
              "one layout per function");

uint16_t Word(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t FirstParameter(const Layout& layout) {
  return layout.errorBytes ? frame::kOffsetResponseParameters : frame::kOffsetPayload;
}

uint32_t CheckItems(const uint8_t* data, uint32_t size, uint32_t items) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < items; ++i) {
    if (size - at < kItemHeader) return kErrItemLength;
    uint32_t count = 0;
    if (!ItemByteCount(data[at + 1], Word(data + at + 2), &count)) return kErrItemLength;
    at += kItemHeader;
    if (count > size - at) return kErrItemLength;
    at += count;
  }
  // No fill byte between items and nothing behind the last one.
  return at == size ? kErrNone : kErrItemLength;
}

}  // namespace

const Layout& Of(Function function) {
  const auto i = static_cast<size_t>(function);
  return kTable[i < static_cast<size_t>(Function::kCount) ? i : 0];
}

bool ItemByteCount(uint8_t transportSize, uint16_t length, uint32_t* byteCount) {
  switch (transportSize) {
    case 0x00:  // no value (an item the station could not read)
      *byteCount = 0;
      return length == 0;
    case 0x04:  // length in bits; a last byte partly used still comes whole
      *byteCount = (uint32_t{length} + 7) / 8;
      return true;
    case 0x03:  // a bit, in a byte
    case 0x05:  // signed
    case 0x06:  // signed, double width
    case 0x07:  // real
    case 0x09:  // octets
      *byteCount = length;
      return true;
    default: return false;
  }
}

uint32_t CheckFrame(const CTelegram& answer, const Layout& layout) {
  if (answer.pduType != layout.pduType) return layout.pduTypeCode;
  if (answer.redundancyId != 0) return kErrAnswerType;
  // The bytes between the PDU header (and the error bytes) and the FCS.
  const int64_t room = int64_t{answer.FrameSize()} - 2 - FirstParameter(layout);
  if (answer.parameterLength > room) return kErrParameterLength;
  if (int64_t{answer.parameterLength} + answer.dataLength != room) return kErrDataLength;
  return kErrNone;
}

uint32_t CheckSections(const CTelegram& answer, const Layout& layout, uint32_t items) {
  const uint32_t p = answer.parameterLength;
  const uint32_t d = answer.dataLength;
  // CheckFrame has made sure that both sections lie inside the frame.
  const uint8_t* parameters = answer.PayloadAt(FirstParameter(layout), p + d);
  if (parameters == nullptr) return kErrParameterLength;
  const uint8_t* data = parameters + p;

  switch (layout.params) {
    case Params::kAny: break;
    case Params::kRange:
      if (p < layout.minParams || p > layout.maxParams) return kErrParameterLength;
      break;
    case Params::kItemCount:
      if (p != 2) return kErrParameterLength;
      if (parameters[1] != items) return kErrItemCount;
      break;
    case Params::kUploadBegin: {
      if (p < kBeginParameters) return kErrParameterLength;
      if (p == kBeginParameters) break;  // no length announced
      // A length text: its flag, its count, and nothing behind it.
      if (parameters[kLengthTextFlag] == 0 || p != kBeginParameters + 1 + parameters[8])
        return kErrParameterLength;
      break;
    }
  }

  switch (layout.data) {
    case Data::kNone:
      if (d != 0) return kErrDataLength;
      break;
    case Data::kAny: break;
    case Data::kItems: return CheckItems(data, d, items);
    case Data::kSegment:
      if (d < kSegmentHeader) return kErrDataLength;
      if (Word(data + 2) != kDataMarker) return kErrDataMarker;
      if (uint32_t{Word(data)} + kSegmentHeader != d) return kErrItemLength;
      break;
  }
  return kErrNone;
}

}  // namespace kiv::answer
