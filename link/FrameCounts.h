// The frame-count state of one line: the FC of the last request or poll frame
// written to each station from each master address, kept with the open port.
//
// A station keeps the frame-count bit per master and takes a frame whose valid
// bit is set and whose count bit equals the last one it saw for a repetition.
// Kept per station, the sequence each station sees is the one it would see
// alone on the line, whatever the master wrote to other stations or other
// lines in between. A station nothing was written to yet, or whose last
// exchange failed (Forget), has last FC 0: its next request carries 0x6C.
//
// Only the worker thread of the manager that owns the port touches it.
#pragma once

#include <cstdint>
#include <map>

#include "SerialPort.h"

namespace kiv::link {

class FrameCounts : public kiv::platform::LineState {
 public:
  uint8_t Last(uint8_t station, uint8_t master) const;
  void Set(uint8_t station, uint8_t master, uint8_t fc);
  // As after loading: the next request to the station carries 0x6C.
  void Forget(uint8_t station, uint8_t master);
  void Clear() { last_.clear(); }

 private:
  static uint16_t Key(uint8_t station, uint8_t master) {
    return static_cast<uint16_t>((station << 8) | master);
  }
  std::map<uint16_t, uint8_t> last_;
};

// The frame counts of the line behind port, made on first use; null for a null
// port.
FrameCounts* FrameCountsOf(kiv::platform::SerialPort* port);

// The FC of the last frame to station from master on port (0 when none, or no port).
uint8_t LastFc(kiv::platform::SerialPort* port, uint8_t station, uint8_t master);

// The next PDU reference, 0..32767: a process-wide count from a start drawn
// once per process from the system's random source, so that consecutive
// requests never share a reference within a process, and processes on one
// line start apart.
uint16_t NextPduReference();

}  // namespace kiv::link
