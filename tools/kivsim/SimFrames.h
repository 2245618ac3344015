// Frame building and checking from the station's side of the link. Written
// independently of the library's telegram code, so that each checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivsim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSd1 = 0x10;       // fixed-length frame
constexpr uint8_t kSd2 = 0x68;       // variable-length frame
constexpr uint8_t kShortAck = 0xE5;  // single-byte acknowledgement
constexpr uint8_t kEnd = 0x16;       // end delimiter
constexpr uint8_t kProtocolId = 0x32;

constexpr uint8_t kFcRequestA = 0x6C;   // request, frame count bit set
constexpr uint8_t kFcRequestB = 0x5C;   // request/poll, frame count bit clear
constexpr uint8_t kFcPollB = 0x7C;      // poll, frame count bit set
constexpr uint8_t kFcFdlStatus = 0x49;  // request FDL status
constexpr uint8_t kFcResponse = 0x08;   // response data, low priority
constexpr uint8_t kFcValidBit = 0x10;   // the frame-count bit (0x20) counts only with this set

constexpr size_t kSd2Header = 17;  // bytes 0..16: delimiters, addresses, FC, PDU header
constexpr size_t kMaxFrame = 255;  // LE + 6 with LE at most 249
constexpr uint8_t kMaxLe = 249;

// Modulo-256 sum of the bytes [from, to).
uint8_t Fcs(const uint8_t* bytes, size_t from, size_t to);

// CRC-16 register (start 0xFFFF, reflected polynomial 0x8408, no final XOR) over
// the bytes; on the wire the register's low byte goes first.
uint16_t Crc16(const uint8_t* bytes, size_t count);

// Appends the two CRC trailer bytes for frame (low byte of the register first).
void AppendCrc(Bytes& frame);

// Six-byte SD1 frame: 10 DA SA FC FCS 16.
Bytes BuildSd1(uint8_t da, uint8_t sa, uint8_t fc);

// A parsed application PDU of an SD2 frame.
struct Pdu {
  uint8_t da = 0;
  uint8_t sa = 0;
  uint8_t fc = 0;
  uint8_t protocolId = kProtocolId;
  uint8_t pduType = 1;
  uint16_t redundancyId = 0;
  uint16_t pduRef = 0;
  bool hasErrorBytes = false;  // bytes 17/18 carry error class and code
  uint8_t errorClass = 0;
  uint8_t errorCode = 0;
  Bytes params;
  Bytes data;
};

// True for PDU types whose frames carry the error class and code at bytes 17/18
// (acknowledgements with and without data); requests (1) and DE2 (7) do not.
bool PduTypeHasErrorBytes(uint8_t pduType);

// Builds an SD2 frame (without CRC trailer) from pdu; the lengths in the header
// are taken from params and data. Frames longer than 255 bytes are built all the
// same (LE then wraps); callers that want a valid frame keep within the limit.
Bytes BuildSd2(const Pdu& pdu);

// Parses an SD2 frame whose delimiters, lengths and FCS were already checked.
// hasErrorBytes decides where the parameters start. Returns false with a reason
// when the header lengths do not fit the frame.
bool ParseSd2(const Bytes& frame, bool hasErrorBytes, Pdu& out, std::string& why);

std::string Hex(const uint8_t* bytes, size_t count);
inline std::string Hex(const Bytes& bytes) {
  return Hex(bytes.data(), bytes.size());
}

// Parses hex text ("68 0F 0F 68", "680f", "68:0f"); false on odd digits or
// characters other than hex digits and the separators space, ':', '-', ','.
bool ParseHex(const std::string& text, Bytes& out);

}  // namespace kivsim
