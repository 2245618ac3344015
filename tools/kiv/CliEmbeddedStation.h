// The station the tool talks to when no --port is given: a simulated station
// in this process on a new pseudo-terminal, preloaded with the demo's variables
// and block, so that every command works out of the box.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CliOptions.h"

namespace kivsim {
class Station;
}

namespace kivcli {

// What the embedded station holds from the start.
struct DemoContent {
  static const char* const kBlockName;             // a block to upload
  static const char* const kCopyName;              // where the demo downloads it back to
  static const std::vector<std::string>& Items();  // variables, as hex address blocks
  struct Changing {
    const char* item;      // hex address block
    const char* function;  // of time, as the simulator's vars file gives it
    uint8_t transportSize;
  };
  static const std::vector<Changing>& ChangingItems();  // variables that change with time
  static std::vector<uint8_t> Block();                  // the block's bytes
};

class EmbeddedStation {
 public:
  EmbeddedStation();
  ~EmbeddedStation();  // stops the station and closes its pseudo-terminal
  EmbeddedStation(const EmbeddedStation&) = delete;
  EmbeddedStation& operator=(const EmbeddedStation&) = delete;

  // Starts a station with the line's address, master, modem and CRC settings,
  // the demo content and the --sim-* preloads. Returns the pseudo-terminal's
  // path for the library to open, or empty with a reason in *error.
  std::string Start(const LineOptions& line, std::string* error);
  void Stop();

  // The rules of the link that the master broke, as "rule: detail".
  std::vector<std::string> Violations() const;

 private:
  std::unique_ptr<kivsim::Station> station_;
};

}  // namespace kivcli
