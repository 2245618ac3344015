/*
 * Builds and parses link frames, computes their checksums and converts bytes to and from hex text.
 * BuildSd2 lays out header, error bytes, params and data, then adds the FCS over all from byte 4;
 * ParseSd2 reads the same offsets back. AppendCrc needs a finished frame, because the CRC also
 * covers the delimiters and the FCS.
 */
#include "SimFrames.h"

#include <cctype>
#include <cstdio>

namespace kivsim {

uint8_t Fcs(const uint8_t* bytes, size_t from, size_t to) {
  unsigned sum = 0;
  for (size_t i = from; i < to; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

uint16_t Crc16(const uint8_t* bytes, size_t count) {
  uint16_t reg = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    // Bits enter lowest first, in step with the register's shift to the right.
    for (int bit = 0; bit < 8; ++bit) {
      const bool low = ((b ^ reg) & 1u) != 0;
      reg = static_cast<uint16_t>(reg >> 1);
      if (low) reg = static_cast<uint16_t>(reg ^ 0x8408);
      b = static_cast<uint8_t>(b >> 1);
    }
  }
  return reg;
}

void AppendCrc(Bytes& frame) {
  const uint16_t reg = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(reg & 0xFF));
  frame.push_back(static_cast<uint8_t>(reg >> 8));
}

Bytes BuildSd1(uint8_t da, uint8_t sa, uint8_t fc) {
  return {kSd1, da, sa, fc, static_cast<uint8_t>((da + sa + fc) & 0xFF), kEnd};
}

bool PduTypeHasErrorBytes(uint8_t pduType) {
  return pduType == 2 || pduType == 3;
}

Bytes BuildSd2(const Pdu& pdu) {
  const size_t errorBytes = pdu.hasErrorBytes ? 2 : 0;
  // The last 2 are FCS and end delimiter: 12 bytes of params alone give 17 + 12 + 2 = 31.
  const size_t length = kSd2Header + errorBytes + pdu.params.size() + pdu.data.size() + 2;
  Bytes f(length, 0);
  // LE leaves out the four leading bytes and the two at the end, so a frame of 31 bytes announces
  // 25.
  const auto le = static_cast<uint8_t>((length - 6) & 0xFF);
  auto put16 = [&f](size_t at, size_t v) {
    f[at] = static_cast<uint8_t>((v >> 8) & 0xFF);
    f[at + 1] = static_cast<uint8_t>(v & 0xFF);
  };
  f[0] = kSd2;
  f[1] = le;
  f[2] = le;
  f[3] = kSd2;
  f[4] = pdu.da;
  f[5] = pdu.sa;
  f[6] = pdu.fc;
  f[7] = pdu.protocolId;
  f[8] = pdu.pduType;
  put16(9, pdu.redundancyId);
  put16(11, pdu.pduRef);
  put16(13, pdu.params.size());
  put16(15, pdu.data.size());
  size_t at = kSd2Header;
  if (pdu.hasErrorBytes) {
    f[at++] = pdu.errorClass;
    f[at++] = pdu.errorCode;
  }
  for (const uint8_t b : pdu.params) f[at++] = b;
  for (const uint8_t b : pdu.data) f[at++] = b;
  // The sum reads the finished body, so it must come after the copies above.
  f[at] = Fcs(f.data(), 4, at);
  f[at + 1] = kEnd;
  return f;
}

bool ParseSd2(const Bytes& frame, bool hasErrorBytes, Pdu& out, std::string& why) {
  // Covers the reads at fixed offsets below, up to byte 16, and keeps the subtraction for body
  // from wrapping below zero.
  if (frame.size() < kSd2Header + 2) {
    why = "frame of " + std::to_string(frame.size()) + " bytes is shorter than a PDU header";
    return false;
  }
  auto get16 = [&frame](size_t at) {
    return static_cast<uint16_t>((frame[at] << 8) | frame[at + 1]);
  };
  out.da = frame[4];
  out.sa = frame[5];
  out.fc = frame[6];
  out.protocolId = frame[7];
  out.pduType = frame[8];
  out.redundancyId = get16(9);
  out.pduRef = get16(11);
  const size_t paramLength = get16(13);
  const size_t dataLength = get16(15);
  out.hasErrorBytes = hasErrorBytes;
  const size_t errorBytes = hasErrorBytes ? 2 : 0;
  const size_t body = frame.size() - kSd2Header - 2;  // bytes between header and FCS
  // On a mismatch the header fields of out are already overwritten, while params and data keep
  // their old content. Past this check both ranges lie inside the frame.
  if (errorBytes + paramLength + dataLength != body) {
    why = "parameter length " + std::to_string(paramLength) + " + data length " +
          std::to_string(dataLength) + (hasErrorBytes ? " + 2 error bytes" : "") +
          " does not match the " + std::to_string(body) + " bytes of the frame";
    return false;
  }
  size_t at = kSd2Header;
  if (hasErrorBytes) {
    out.errorClass = frame[at];
    out.errorCode = frame[at + 1];
    at += 2;
  } else {
    out.errorClass = out.errorCode = 0;
  }
  out.params.assign(frame.begin() + static_cast<long>(at),
                    frame.begin() + static_cast<long>(at + paramLength));
  at += paramLength;
  out.data.assign(frame.begin() + static_cast<long>(at),
                  frame.begin() + static_cast<long>(at + dataLength));
  return true;
}

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string s;
  s.reserve(count * 3);
  // A space, two digits and the terminating zero fill it exactly.
  char buf[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

bool ParseHex(const std::string& text, Bytes& out) {
  out.clear();
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == ',' || c == '\t' || c == '\n') {
      // A separator may not split a pair: "68 0F" passes, "6 8" fails.
      if (high >= 0) return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  // A single digit left over fails. Empty text succeeds with no bytes.
  return high < 0;
}

}  // namespace kivsim
