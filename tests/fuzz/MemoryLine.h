// The line of the fuzz builds: the platform's serial port over memory, the
// station's side played from the fuzz input (FuzzFormat.h), and pauses that
// return at once. MemoryLine.cpp takes the place of the POSIX serial port and
// pause files in the library objects the fuzz programs link; the library
// itself is unchanged.
//
// Every operation completes before it returns, as the POSIX backend's do: a
// read moves what is on the line (fewer bytes than asked is a read whose
// timeout passed), a write moves every byte and hands the next chunk over.
// One line per process, used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzFormat.h"

struct ConfigData;

namespace kivfuzz {

// One operation of the master on the line, in order.
struct LineIo {
  bool write = false;    // the master wrote; else it read
  uint32_t asked = 0;    // bytes asked for
  Bytes bytes;           // bytes moved
  uint32_t writeNo = 0;  // writes: 1, 2, ...; reads: the write that handed over their first byte
};

struct LineSetup {
  bool crcMode = false;
  uint8_t master = 0;
  uint8_t station = 2;
  ConfigData* config = nullptr;  // terminate requests of the chunks go here
  // A read that finds the line empty gets the next chunk: a station that
  // sends by itself, for the reads in CRC mode that no write of the master
  // goes before (a poll and the link-status request write nothing there).
  bool sendsUnasked = false;
};

class MemoryLine {
 public:
  // A fresh line whose station plays the chunks in [chunks, chunks + size).
  void Start(const uint8_t* chunks, size_t size, const LineSetup& setup);
  const std::vector<LineIo>& Log() const { return log_; }

  // The backend's side.
  bool Gone() const { return hangUpAfter_ != kNever && consumed_ >= hangUpAfter_; }
  uint32_t Read(uint8_t* to, uint32_t count);
  void Write(const uint8_t* bytes, uint32_t count);
  // Drops what is on the line (a hang-up among it then comes to pass).
  void Discard();

 private:
  static constexpr uint64_t kNever = UINT64_MAX;
  void HandOver();
  bool HandOverChunk();  // true when the next one goes with it
  void Put(uint8_t byte);

  LineSetup setup_;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::deque<uint8_t> pending_;
  std::deque<uint32_t> origin_;  // the write that handed each pending byte over
  uint64_t released_ = 0;
  uint64_t consumed_ = 0;
  uint64_t hangUpAfter_ = kNever;
  uint32_t writes_ = 0;
  uint8_t pduRef_[2] = {0, 0};  // of the master's last SD2 frame
  std::vector<LineIo> log_;
};

MemoryLine& TheLine();

}  // namespace kivfuzz
