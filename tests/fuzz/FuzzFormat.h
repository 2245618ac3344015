// The input format of the master's fuzz target, shared by the target and the
// program that seeds its corpus.
//
//   byte 0      what runs: a Target below (modulo kTargetCount)
//   byte 1      the line: bits 0..1 a LineMode; bits 2..7 a variant of the
//               job's inputs (number of variables, block length, ...)
//   then        chunks, each [control] [n] [n bytes]; a chunk cut short by the
//               end of the input holds what is there
//
// The station's side of the line hands over one chunk each time the master
// writes something (a request, a poll, an answer of its own, a modem
// command); bytes the master does not read stay on the line for its next
// read, as on a real line. A read finds only what is on the line: when that is
// not enough it ends as a read whose timeout passed. Once the chunks are used
// up the station is silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivfuzz {

using Bytes = std::vector<uint8_t>;

enum Target : uint8_t {
  kReadVar = 0,
  kWriteVar,
  kUpload,
  kTargetDrivenDownload,
  kMasterDrivenDownload,
  kUniversal,
  kDe2,
  kProgramStart,
  kProgramStop,
  kAssociation,
  kLinkStatus,
  kTelegram,  // Poll and ReadResponse of one response telegram, without a service
  kModemDialogue,
  kTargetCount,
};

enum LineMode : uint8_t {
  kDirect = 0,
  kDirectToo = 1,  // the same as kDirect: the mode byte's values stay evenly spread
  kModemPlain = 2,
  kModemCrc = 3,
};

// Bits of a chunk's control byte.
enum Control : uint8_t {
  // The n bytes are an SD2 frame from its FC byte up to the byte before its
  // FCS; the station wraps them: 68 LE LE 68 DA SA <bytes> FCS 16, with the
  // master's and the station's addresses, and a CRC trailer in CRC mode.
  kWrap = 0x01,
  // With kWrap: the PDU reference (frame bytes 11, 12) is the one of the last
  // SD2 frame the master wrote.
  kEchoPduRef = 0x02,
  // With kWrap: the data length (frame bytes 15, 16) is set to what the frame
  // holds behind the parameters (and the error bytes of response PDUs).
  kFitDataLength = 0x04,
  // A short acknowledgement goes before the chunk's bytes.
  kAckFirst = 0x08,
  // The next chunk is handed over together with this one (a station that
  // sends two frames by itself in CRC mode).
  kWithNext = 0x10,
  // The line goes away once the chunk's bytes have been read: every later
  // operation on it fails as on an unplugged device.
  kHangUp = 0x20,
  // The host asks for the job to be terminated when this chunk is handed over.
  kTerminate = 0x40,
};

// Frame offsets, as the station's side knows them.
constexpr size_t kOffsetFc = 6;
constexpr size_t kOffsetPduType = 8;
constexpr size_t kOffsetPduRef = 11;
constexpr size_t kOffsetParameterLength = 13;
constexpr size_t kOffsetDataLength = 15;
constexpr size_t kWrapOverhead = 8;  // 68 LE LE 68 DA SA ... FCS 16
constexpr size_t kMaxWrapped = 255 - kWrapOverhead;

inline void AppendChunk(Bytes& input, uint8_t control, const uint8_t* bytes, size_t count) {
  if (count > 255) count = 255;
  input.push_back(control);
  input.push_back(static_cast<uint8_t>(count));
  input.insert(input.end(), bytes, bytes + count);
}

}  // namespace kivfuzz
