// The frame trace of --trace: the bytes the library writes and reads, put back
// together into frames per direction and shown in hex with a one-line decoding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kivcli {

// Frame delimiters of the link.
constexpr uint8_t kSd1 = 0x10;
constexpr uint8_t kSd2 = 0x68;
constexpr uint8_t kShortAck = 0xE5;
constexpr uint8_t kEndDelimiter = 0x16;

// Puts the chunks of one direction back together into frames: 0xE5 alone, an
// SD1 frame of six bytes, an SD2 frame of LE + 6 bytes (+ 2 CRC bytes in CRC
// mode). Bytes that start no frame come out as one chunk of noise.
class FrameAssembler {
 public:
  explicit FrameAssembler(bool crcMode) : crcMode_(crcMode) {}

  // Appends bytes and moves every frame they complete into *frames.
  void Feed(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>* frames);
  // Whatever is held back (an incomplete frame or noise); empties the buffer.
  std::vector<uint8_t> Flush();

 private:
  // Bytes the frame at the start of pending_ needs in all; 0 while unknown.
  size_t NeededLength() const;

  bool crcMode_;
  std::vector<uint8_t> pending_;
};

// The station type of an FDL status byte (bits 5..4), e.g. "passive".
const char* StationTypeName(uint8_t status);

// One line that tells what a frame is, e.g. "SD1 poll DA=2 SA=0 FC=0x5C".
// `fromMaster` tells requests from answers (they lay out SD2 PDUs differently).
std::string DescribeFrame(const std::vector<uint8_t>& frame, bool fromMaster, bool crcMode);

// The same decoding in parts, one a row of the trace: for an SD2 frame the
// frame header, the PDU header (type, reference, parameter and data lengths),
// the error class and code of an answer that has them, the function.
std::vector<std::string> DescribeFrameParts(const std::vector<uint8_t>& frame, bool fromMaster,
                                            bool crcMode);

// Collects the trace of both directions and writes each frame as a hex dump:
// the first row with the time since the tracer started (ms) and the direction,
// 16 bytes a row with their offset, the decoded parts beside the rows.
// Thread-safe: the library calls it on its worker thread.
class FrameTracer {
 public:
  using Writer = std::function<void(const std::string& line)>;
  // width: the terminal's columns, which every row keeps within (the
  // decoding then goes on rows of its own below the bytes); 0 for full rows.
  FrameTracer(bool crcMode, Writer writer, size_t width = 0);

  void OnBytes(bool fromMaster, const uint8_t* bytes, size_t count);
  // Writes out what is held back in both directions.
  void Flush();

  // The rows of one frame: "->" for the master's bytes, "<-" for the station's.
  // Within `width` columns (0: no limit): the decoded parts beside the
  // bytes when that fits, else on rows of their own under them, and eight
  // bytes a row where sixteen do not fit.
  static std::vector<std::string> Lines(double ms, bool fromMaster,
                                        const std::vector<uint8_t>& frame,
                                        const std::vector<std::string>& parts, size_t width = 0);

 private:
  void FlushLocked(bool fromMaster);
  void Write(bool fromMaster, const std::vector<uint8_t>& frame);

  bool crcMode_;
  Writer writer_;
  size_t width_;
  std::mutex mutex_;
  FrameAssembler master_;
  FrameAssembler station_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kivcli
