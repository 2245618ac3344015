// Which lines and stations a watch reads: the items resolved (item bytes or
// tags), grouped by line and, on each line, by station in the order they
// first appear. One line is the command line's own (--port, or the embedded
// station); further ones are named by --line NAME=PORT or the tag file's
// [[line]] tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CliLog.h"
#include "CliOptions.h"

namespace kivcli {

// The items of one station on one line: indexes into the watch's items.
struct StationGroup {
  uint8_t station = 0;
  std::vector<size_t> items;
};

struct WatchLinePlan {
  std::string label;  // the line's name; the port (or "embedded") for the own line
  LineOptions line;   // the command line's settings with this line's port
  std::vector<StationGroup> stations;
};

// Resolves the items of `invocation` and groups them. Every item comes back
// with its station set and its `line` set to its line's label. Several lines
// get independent managers and port numbers of their own. False with a
// reason (an unknown line, a line without a port, a port named twice).
bool PlanWatch(const Invocation& invocation, const kivtools::TagFile& tags,
               std::vector<WatchItem>* items, std::vector<WatchLinePlan>* lines,
               std::string* error);

}  // namespace kivcli
