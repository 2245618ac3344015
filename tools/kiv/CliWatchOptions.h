// The arguments of `kiv watch` and `kiv plot`, and their declaration on the
// command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
  std::vector<std::string> lines;  // "NAME=PORT": further lines
};

struct PlotOptions {
  std::string log;  // a log written by watch, CSV or JSON lines
  std::string out;  // .svg or .png
  std::string title;                  // empty: the log's name and date
  std::vector<std::string> items;     // names to draw; empty: all
  std::string from, to;               // ISO 8601 local times or HH:MM[:SS]; empty: the whole log
  uint32_t width = 1000, height = 0;  // pixels; height 0: by the number of panels
};

// Declares `watch` and `plot`; `sub` adds a subcommand that names itself in
// the invocation when it is given.
void DeclareWatchCommands(const std::function<CLI::App*(const char*, const char*)>& sub,
                          Invocation* invocation);

// Checks the arguments of watch and plot. False with a reason.
bool CheckWatchCommands(const Invocation& invocation, std::string* error);

}  // namespace kivcli
