// The arguments of `kiv watch` and `kiv plot`, and their declaration on the
// command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace kivcli {

struct Invocation;

struct WatchOptions {
  uint32_t intervalMs = 1000;  // from sample start to sample start
  uint64_t count = 0;          // samples to take; 0: no limit
  double durationS = 0;        // seconds to watch; 0: no limit
  std::string csv;             // a CSV log; "-" standard output
  std::string jsonl;           // a JSON-lines log; "-" standard output
  bool libraryTiming = false;  // the library's own timing instead of the fast one
};

struct PlotOptions {
  std::string log;  // a log written by watch, CSV or JSON lines
  std::string out;  // .svg or .png
};

// Declares `watch` and `plot`; `sub` adds a subcommand that names itself in
// the invocation when it is given.
void DeclareWatchCommands(const std::function<CLI::App*(const char*, const char*)>& sub,
                          Invocation* invocation);

// Checks the arguments of watch and plot. False with a reason.
bool CheckWatchCommands(const Invocation& invocation, std::string* error);

}  // namespace kivcli
