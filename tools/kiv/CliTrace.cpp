/*
 * Turns the raw bytes of both directions into described trace rows. FrameTracer::OnBytes passes a
 * chunk to that direction's FrameAssembler, which cuts it into frames and runs of noise; Write
 * then has DescribeFrameParts word each one and Lines lay it out before the writer gets the rows.
 * The assemblers keep unfinished bytes between calls, so chunk borders need not match frame
 * borders. One mutex guards both assemblers and the output. Flush has to be called at the end, or
 * bytes still unfinished are not written.
 */
#include "CliTrace.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "CliHex.h"

namespace kivcli {

namespace {

constexpr size_t kSd1Length = 6;
constexpr size_t kSd2HeaderLength = 17;  // through the data length field
constexpr size_t kCrcLength = 2;

bool IsStart(uint8_t byte) {
  return byte == kShortAck || byte == kSd1 || byte == kSd2;
}

std::string Dec(uint32_t value) {
  return std::to_string(value);
}

// High byte first: 0x01 0x2C gives 300. The caller makes sure that offset + 1 is inside the frame.
uint16_t Be16(const std::vector<uint8_t>& frame, size_t offset) {
  return static_cast<uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}

// The range excludes to, and the sum is kept modulo 256: 0x80 + 0x90 = 0x110 gives 0x10.
uint8_t Sum(const std::vector<uint8_t>& frame, size_t from, size_t to) {
  unsigned sum = 0;
  for (size_t i = from; i < to; ++i) sum += frame[i];
  return static_cast<uint8_t>(sum);
}

const char* FunctionName(uint8_t function) {
  switch (function) {
    case 0x04: return "read variables";
    case 0x05: return "write variables";
    case 0x1A: return "download begin";
    case 0x1B: return "download segment";
    case 0x1C: return "download end";
    case 0x1D: return "upload begin";
    case 0x1E: return "upload segment";
    case 0x1F: return "upload end";
    case 0x28: return "program start";
    case 0x29: return "program stop";
    case 0xF0: return "setup association";
    case 0xFA: return "download begin (master-driven)";
    case 0xFB: return "download segment (master-driven)";
    case 0xFC: return "download end (master-driven)";
    default: return nullptr;
  }
}

// One unprintable byte turns the whole run into a byte count; otherwise the text is shown with CR
// and LF written out.
std::string Noise(const std::vector<uint8_t>& bytes) {
  std::string text;
  bool printable = true;
  for (uint8_t byte : bytes) {
    if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\n') {
      text += "\\n";
    } else if (std::isprint(byte)) {
      text += static_cast<char>(byte);
    } else {
      printable = false;
    }
  }
  if (printable) return "text \"" + text + "\"";
  return "noise, " + Dec(static_cast<uint32_t>(bytes.size())) +
         (bytes.size() == 1 ? " byte" : " bytes");
}

// Needs the full six bytes, which DescribeFrame checks. The checksum covers bytes 1 to 3: DA 2, SA
// 0 and FC 0x49 need 0x4B in byte 4.
std::string DescribeSd1(const std::vector<uint8_t>& frame, bool fromMaster) {
  std::string line = "SD1";
  const uint8_t fc = frame[3];
  if (fromMaster) {
    if (fc == 0x49) {
      line += " FDL status request";
    } else if (fc == 0x5C || fc == 0x7C) {
      line += " poll";
    }
  } else {
    line += " FDL status reply, station " + std::string(StationTypeName(fc));
  }
  line += " DA=" + Dec(frame[1]) + " SA=" + Dec(frame[2]) + " FC=" + Hex8(fc);
  if (frame[4] != Sum(frame, 1, 4)) line += " FCS WRONG";
  if (frame[5] != kEndDelimiter) line += " NO END DELIMITER";
  return line;
}

const char* PduTypeName(uint8_t type) {
  switch (type) {
    case 1: return "request";
    case 2: return "ack";
    case 3: return "ack with data";
    case 7: return "user data";
    default: return nullptr;
  }
}

std::vector<std::string> DescribeSd2(const std::vector<uint8_t>& frame, bool fromMaster,
                                     bool crcMode) {
  const size_t le = frame[1];
  // le counts the bytes from DA up to the checksum; the 6 are the four start bytes, the checksum
  // and the end delimiter.
  const size_t length = le + 6;
  if (frame[2] != le || frame[3] != kSd2) return {"SD2 start malformed"};
  // At least 19 bytes makes the fixed indexes below valid, up to the error code in byte 18. A CRC
  // makes the frame longer than length, so extra bytes are no error.
  if (frame.size() < kSd2HeaderLength + 2 || frame.size() < length) return {"SD2 truncated"};
  std::vector<std::string> parts;
  parts.push_back("SD2 DA=" + Dec(frame[4]) + " SA=" + Dec(frame[5]) + " FC=" + Hex8(frame[6]));
  std::string line = "PDU type " + Dec(frame[8]);
  if (const char* name = PduTypeName(frame[8])) line += " (" + std::string(name) + ")";
  line += " ref " + Hex16(Be16(frame, 11));
  const uint16_t parameterLength = Be16(frame, 13);
  const uint16_t dataLength = Be16(frame, 15);
  line += " par " + Dec(parameterLength) + " data " + Dec(dataLength);
  if (frame[7] != 0x32) line += " PROTOCOL ID " + Hex8(frame[7]);
  parts.push_back(line);
  line.clear();
  // Answers of PDU types 2 and 3 carry the error class and code before their
  // parameters.
  size_t parameters = 17;
  if (frame[8] == 2 || frame[8] == 3) {
    parts.push_back("error class " + Hex8(frame[17]) + " code " + Hex8(frame[18]));
    parameters = 19;
  }
  if (frame[8] == 7) {
    line += "DE2";
  } else if (parameters + 1 < length - 1 && parameterLength > 0) {
    // The conditions keep the function byte, and below it the item count, in front of the checksum
    // at length - 2.
    const uint8_t function = frame[parameters];
    const char* name = FunctionName(function);
    line += std::string(name != nullptr ? name : "function " + Hex8(function));
    if ((function == 0x04 || function == 0x05) && parameters + 1 < length - 2) {
      const uint8_t items = frame[parameters + 1];
      line += ", " + Dec(items) + (items == 1 ? " item" : " items");
    }
  }
  if (!fromMaster && frame[8] == 1) line += " (station's request)";
  if (frame[length - 2] != Sum(frame, 4, length - 2)) line += " FCS WRONG";
  if (frame[length - 1] != kEndDelimiter) line += " NO END DELIMITER";
  if (crcMode) line += " +CRC";
  // The remarks begin with a space, which is left over when no function name precedes them.
  if (line.rfind(' ', 0) == 0) line.erase(0, 1);
  if (!line.empty()) parts.push_back(line);
  return parts;
}

}  // namespace

const char* StationTypeName(uint8_t status) {
  static const char* const kTypes[] = {"passive", "active, not ready", "active, ready for the ring",
                                       "active, in the ring"};
  // Bits 4 and 5 choose the name, and the mask keeps the index within the table: 0x20 gives 2,
  // "active, ready for the ring".
  return kTypes[(status >> 4) & 0x03];
}

// Zero means that the length cannot be told yet. pending_ must not be empty, which Feed ensures by
// adding a byte first.
size_t FrameAssembler::NeededLength() const {
  switch (pending_[0]) {
    case kShortAck: return 1;
    case kSd1: return kSd1Length;
    case kSd2:
      if (pending_.size() < 4) return 0;
      // Four bytes are handed out as a frame of their own, so a wrong length byte does not swallow
      // what follows.
      if (pending_[1] != pending_[2] || pending_[3] != kSd2) return 4;  // malformed start
      // A length byte of 27 makes 27 + 6 = 33 bytes, or 35 with the CRC.
      return pending_[1] + 6u + (crcMode_ ? kCrcLength : 0);
    default: return 0;
  }
}

void FrameAssembler::Feed(const uint8_t* bytes, size_t count,
                          std::vector<std::vector<uint8_t>>* frames) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    // Noise runs until the next byte that can start a frame.
    if (!pending_.empty() && !IsStart(pending_[0]) && IsStart(byte)) {
      frames->push_back(Flush());
    }
    pending_.push_back(byte);
    if (!IsStart(pending_[0])) continue;
    const size_t needed = NeededLength();
    if (needed != 0 && pending_.size() >= needed) frames->push_back(Flush());
  }
}

std::vector<uint8_t> FrameAssembler::Flush() {
  std::vector<uint8_t> bytes;
  bytes.swap(pending_);
  return bytes;
}

std::vector<std::string> DescribeFrameParts(const std::vector<uint8_t>& frame, bool fromMaster,
                                            bool crcMode) {
  if (frame.size() > 4 && frame[0] == kSd2 && frame.size() == frame[1] + 6u + (crcMode ? 2 : 0)) {
    return DescribeSd2(frame, fromMaster, crcMode);
  }
  return {DescribeFrame(frame, fromMaster, crcMode)};
}

std::string DescribeFrame(const std::vector<uint8_t>& frame, bool fromMaster, bool crcMode) {
  if (frame.empty()) return "nothing";
  if (frame.size() == 1 && frame[0] == kShortAck) return "SC short acknowledgement";
  if (frame[0] == kSd1 && frame.size() == kSd1Length) return DescribeSd1(frame, fromMaster);
  if (frame[0] == kSd2 && frame.size() >= 4) {
    const size_t length = frame[1] + 6u + (crcMode ? kCrcLength : 0);
    // Feed hands out four bytes for a malformed start; DescribeSd2 tells those from a frame that
    // merely broke off after four.
    if (frame.size() == length || frame.size() == 4) {
      std::string line;
      for (const auto& part : DescribeSd2(frame, fromMaster, crcMode)) {
        line += (line.empty() ? "" : "; ") + part;
      }
      return line;
    }
    return "SD2 incomplete, " + Dec(static_cast<uint32_t>(frame.size())) + " of " +
           Dec(static_cast<uint32_t>(length)) + " bytes";
  }
  if (IsStart(frame[0])) {
    return "incomplete frame, " + Dec(static_cast<uint32_t>(frame.size())) + " bytes";
  }
  return Noise(frame);
}

FrameTracer::FrameTracer(bool crcMode, Writer writer, size_t width)
    : crcMode_(crcMode),
      writer_(std::move(writer)),
      width_(width),
      master_(crcMode),
      station_(crcMode),
      start_(std::chrono::steady_clock::now()) {}

std::vector<std::string> FrameTracer::Lines(double ms, bool fromMaster,
                                            const std::vector<uint8_t>& frame,
                                            const std::vector<std::string>& parts, size_t width) {
  char head[32];
  std::snprintf(head, sizeof head, "%9.1f ms %s ", ms, fromMaster ? "->" : "<-");
  const std::string indent(std::string(head).size(), ' ');
  constexpr size_t kOffset = 6;  // "0010  "
  const size_t bytesAt = indent.size() + kOffset;
  // The head normally takes 16 columns and the offset 6, so 16 bytes need 22 + 47 = 69 columns; a
  // narrower terminal gets 8 a row.
  const size_t kRow = width == 0 || bytesAt + 16 * 3 - 1 <= width ? 16 : 8;
  // Rounded up, 17 bytes at 16 a row make 2 rows; the minimum of 1 keeps the head for an empty
  // frame.
  const size_t rows = std::max<size_t>(1, (frame.size() + kRow - 1) / kRow);
  size_t widest = 0;
  for (const auto& part : parts) widest = std::max(widest, part.size());
  // Beside the bytes when the widest row fits; else below them.
  const bool beside = width == 0 || bytesAt + kRow * 3 - 1 + 2 + widest <= width;
  std::vector<std::string> lines;
  const size_t besideRows = beside ? std::max(rows, parts.size()) : rows;
  for (size_t row = 0; row < besideRows; ++row) {
    std::string line = row == 0 ? head : indent;
    std::string bytes;
    if (row < rows) {
      char offset[16];
      std::snprintf(offset, sizeof offset, "%04zx  ", row * kRow);
      const size_t from = row * kRow;
      bytes =
          std::string(offset) + FormatHex(frame.data() + from, std::min(kRow, frame.size() - from));
    }
    if (beside && row < parts.size()) {
      // Padding to the full row width lines the parts up, also beside a short row or one without
      // bytes.
      bytes.resize(kOffset + kRow * 3 - 1, ' ');
      line += bytes + "  " + parts[row];
    } else {
      line += bytes;
    }
    lines.push_back(line);
  }
  if (!beside) {
    const std::string under(bytesAt, ' ');
    // The room is at least 20 columns, even where that runs past a narrow terminal; a width of 60
    // leaves 60 - 22 = 38.
    const size_t room = width > bytesAt + 20 ? width - bytesAt : 20;
    for (const auto& part : parts) {
      // A part longer than the room breaks between words.
      std::string rest = part;
      while (rest.size() > room) {
        size_t cut = rest.rfind(' ', room);
        if (cut == std::string::npos || cut == 0) cut = room;
        lines.push_back(under + rest.substr(0, cut));
        const size_t next = rest.find_first_not_of(' ', cut);
        rest = next == std::string::npos ? std::string() : rest.substr(next);
      }
      if (!rest.empty()) lines.push_back(under + rest);
    }
  }
  return lines;
}

void FrameTracer::Write(bool fromMaster, const std::vector<uint8_t>& frame) {
  // The time runs from the tracer's construction to the writing of the frame, not to its first
  // byte.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  for (const auto& line :
       Lines(ms, fromMaster, frame, DescribeFrameParts(frame, fromMaster, crcMode_), width_)) {
    writer_(line);
  }
}

void FrameTracer::OnBytes(bool fromMaster, const uint8_t* bytes, size_t count) {
  // Held while the writer runs, so the writer must not call back into the tracer: one thread
  // cannot lock a std::mutex twice.
  std::lock_guard<std::mutex> lock(mutex_);
  // A frame of the other side that is still incomplete when this side speaks
  // will not be completed any more.
  FlushLocked(!fromMaster);
  std::vector<std::vector<uint8_t>> frames;
  (fromMaster ? master_ : station_).Feed(bytes, count, &frames);
  for (const auto& frame : frames) Write(fromMaster, frame);
}

// Expects mutex_ to be held already, as OnBytes and Flush do.
void FrameTracer::FlushLocked(bool fromMaster) {
  std::vector<uint8_t> rest = (fromMaster ? master_ : station_).Flush();
  if (!rest.empty()) Write(fromMaster, rest);
}

void FrameTracer::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked(true);
  FlushLocked(false);
}

}  // namespace kivcli
