// An upload's figures read off the station's frames as they pass the trace
// hook: the block length the begin answer announces, and the data bytes the
// segment answers carry. Frames may come in pieces; bytes between frames
// (short acknowledgements, a CRC trailer) are skipped. Not thread-safe: the
// caller holds its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivcli {

class TransferMeter {
 public:
  // Bytes from the station, in the order they arrived.
  void Feed(const uint8_t* bytes, size_t count);
  // Forgets everything (a new transfer).
  void Reset();

  bool Announced() const { return announced_; }
  uint64_t AnnouncedLength() const { return length_; }
  // Data bytes of the segment answers so far.
  uint64_t Received() const { return received_; }
  bool SawSegment() const { return segments_ > 0; }

 private:
  void Take(const std::vector<uint8_t>& frame);

  std::vector<uint8_t> frame_;
  bool announced_ = false;
  uint64_t length_ = 0;
  uint64_t received_ = 0;
  uint64_t segments_ = 0;
};

}  // namespace kivcli
