// What an answer of the station must hold to be taken: one description per
// service and function (the table in AnswerLayout.cpp, mirrored in
// docs/robustness.md), checked by one function for every service.
//
// The frame's check byte is an 8-bit sum, so the lengths of an answer are the
// master's only other defence against a frame whose bytes were shifted, cut or
// spliced. Every length must therefore agree with the frame and with the
// function's layout; an answer that fails is refused whole, nothing of it is
// taken.
//
// The check has two steps:
//   CheckFrame     every answer (and every request of the station), in the
//                  request cycle right after the protocol id and the PDU
//                  reference: the PDU type, the reserved header bytes, and
//                  parameter length + data length = the bytes between the PDU
//                  header (with the error bytes of a response PDU) and the FCS.
//   CheckSections  an answer about to be taken (its error bytes 0, FC and
//                  function code right): what its parameter and data sections
//                  hold, byte for byte. A refusal's sections are not judged:
//                  the station lays them out as it likes.
#pragma once

#include <cstdint>

class CTelegram;

namespace kiv::answer {

// What the parameter section holds.
enum class Params : uint8_t {
  kAny,          // whatever the lengths say (the universal service)
  kRange,        // minParams .. maxParams bytes
  kItemCount,    // function code and item count: 2 bytes, P[1] the request's count
  kUploadBegin,  // 8 bytes; or 9 + k, with the length-text flag P[2] set and P[8] = k
};

// What the data section holds.
enum class Data : uint8_t {
  kNone,     // nothing: data length 0
  kAny,      // any bytes (the write results, the universal service, DE2)
  kItems,    // the read items back to back, exactly filling the section
  kSegment,  // segment length L, data marker 00 FB, then exactly L bytes
};

struct Layout {
  const char* what;
  uint8_t functionCode;  // P[0] of an accepted answer (0 where none is checked here)
  uint8_t pduType;       // 3 for answers, 7 for DE2, 1 for the station's own requests
  uint32_t pduTypeCode;  // the code for another PDU type
  bool errorBytes;       // error class and error code at frame bytes 17, 18
  Params params;
  uint16_t minParams;
  uint16_t maxParams;
  Data data;
};

enum class Function : uint8_t {
  kReadVar,
  kWriteVar,
  kUploadBegin,
  kUploadSegment,
  kUploadEnd,
  kDownloadBegin,           // target-driven download, the station's begin answer
  kDownloadSegmentRequest,  // the station's request for a segment
  kDownloadEndRequest,      // the station's end request with its status
  kMsDownloadBegin,
  kMsDownloadSegment,
  kMsDownloadEnd,
  kProgramStart,
  kProgramStop,
  kUniversal,
  kAssociation,
  kDe2,
  kCount,
};

const Layout& Of(Function function);

// The transport sizes a read item may carry, and how its length counts: bits
// for 4, bytes for the others; 0 (no value) only with length 0. False for a
// transport size the library does not know.
bool ItemByteCount(uint8_t transportSize, uint16_t length, uint32_t* byteCount);

// 0 when the answer's header fits its frame; else 0x11D (or the layout's
// pduTypeCode) for the PDU type, 0x11D for a reserved byte, 0x11E for a
// parameter length past the frame, 0x11F for a data length that does not
// reach the FCS exactly.
uint32_t CheckFrame(const CTelegram& answer, const Layout& layout);

// 0 when the answer's sections hold what the layout says; else 0x11E, 0x11F,
// 0x120 (a read item or an upload segment), 3843 (item count other than
// `items`), 0x11B (data marker). Call after CheckFrame.
uint32_t CheckSections(const CTelegram& answer, const Layout& layout, uint32_t items = 0);

}  // namespace kiv::answer
