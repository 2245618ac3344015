#include "CliTransferMeter.h"

#include <cctype>

namespace kivcli {

namespace {

constexpr uint8_t kSd2 = 0x68;
constexpr uint8_t kProtocolId = 0x32;
constexpr uint8_t kUploadBegin = 0x1D;
constexpr uint8_t kUploadSegment = 0x1E;
constexpr size_t kParams = 19;  // first parameter byte of an answer
// A frame holds at most 255 + 6 bytes; an announced length of more digits
// than a 64-bit count holds is not taken.
constexpr size_t kMaxDigits = 18;

size_t Word(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<size_t>(f[at]) << 8 | f[at + 1];
}

}  // namespace

void TransferMeter::Reset() {
  frame_.clear();
  announced_ = false;
  length_ = received_ = segments_ = 0;
}

void TransferMeter::Feed(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    // The start: 68 L L 68.
    if (frame_.empty() && b != kSd2) continue;
    frame_.push_back(b);
    const size_t n = frame_.size();
    if ((n == 3 && frame_[2] != frame_[1]) || (n == 4 && frame_[3] != kSd2)) {
      frame_.clear();
      if (b == kSd2) frame_.push_back(b);
      continue;
    }
    if (n >= 4 && n == static_cast<size_t>(frame_[1]) + 6) {
      Take(frame_);
      frame_.clear();
    }
  }
}

void TransferMeter::Take(const std::vector<uint8_t>& f) {
  if (f.size() < kParams + 4 || f[7] != kProtocolId) return;
  const size_t parameters = Word(f, 13);
  if (f[kParams] == kUploadSegment && f.size() >= kParams + 4) {
    ++segments_;
    received_ += Word(f, kParams + 2);
    return;
  }
  if (f[kParams] != kUploadBegin || parameters <= 8 || f.size() < kParams + 9) return;
  if (f[kParams + 2] == 0) return;  // no length text
  const size_t digits = f[kParams + 8];
  size_t at = kParams + 9;
  const size_t end = at + digits;
  if (end > kParams + parameters || end > f.size()) return;
  // Leading blanks, a sign, then digits up to the first other character.
  while (at < end && std::isspace(f[at])) ++at;
  if (at < end && f[at] == '-') return;  // no length a buffer could have
  if (at < end && f[at] == '+') ++at;
  uint64_t value = 0;
  size_t taken = 0;
  for (; at < end && f[at] >= '0' && f[at] <= '9' && taken < kMaxDigits; ++at, ++taken) {
    value = value * 10 + (f[at] - '0');
  }
  announced_ = true;
  length_ = value;
}

}  // namespace kivcli
