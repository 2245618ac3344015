// Hex fixtures for frames: hex text in, bytes out, and back; helpers that
// repair a frame's lengths and checksums so that a test shows one fault only.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivtest {

using Bytes = std::vector<uint8_t>;

// "68 0f 0F 68" (spaces, ':' and '-' are ignored) -> bytes. Throws on a stray
// character or an odd digit count, so that a typo fails the test loudly.
inline Bytes FromHex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw std::invalid_argument("not hex: " + text);
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digits: " + text);
  return out;
}

// Bytes -> "68 0F 0F 68".
inline std::string ToHex(const uint8_t* bytes, size_t count) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}
inline std::string ToHex(const Bytes& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

// Recomputes LE, LEr (SD2) and the FCS (SD1 and SD2) of a frame without CRC
// trailer; other frames are returned unchanged.
inline Bytes RepairFrame(Bytes frame) {
  if (frame.size() == 6 && frame[0] == 0x10) {
    frame[4] = static_cast<uint8_t>(frame[1] + frame[2] + frame[3]);
  } else if (frame.size() >= 9 && frame[0] == 0x68) {
    frame[1] = frame[2] = static_cast<uint8_t>(frame.size() - 6);
    uint32_t sum = 0;
    for (size_t i = 4; i + 2 < frame.size(); ++i) sum += frame[i];
    frame[frame.size() - 2] = static_cast<uint8_t>(sum);
  }
  return frame;
}

// The same for hex text.
inline Bytes RepairedHex(const std::string& text) {
  return RepairFrame(FromHex(text));
}

}  // namespace kivtest
