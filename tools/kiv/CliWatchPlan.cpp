/*
 * Turns the item texts of a watch into a reading plan. The ports named on the command line and in
 * the tag file are gathered first; then each item is parsed, given a line label and a station, and
 * filed by index under that line and station. The outputs are filled as the items go by, so after
 * a false return they may hold part of a plan and must not be used.
 */
#include "CliWatchPlan.h"

namespace kivcli {

namespace {

constexpr const char* kEmbeddedLabel = "embedded";

struct NamedPort {
  std::string name;
  std::string port;
};

bool CollectPorts(const Invocation& inv, const kivtools::TagFile& tags,
                  std::vector<NamedPort>* ports, std::string* error) {
  for (const auto& text : inv.watch.lines) {
    // The first '=' splits the text, so "a=b=c" gives the name "a" and the port "b=c". An empty
    // name or an empty port is refused.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
      *error = "watch: --line " + text + ": give NAME=PORT, e.g. --line north=/dev/ttyUSB1";
      return false;
    }
    ports->push_back({text.substr(0, equals), text.substr(equals + 1)});
  }
  // The command line's --line overrides a [[line]] of the same name.
  for (const auto& line : tags.Lines()) {
    bool given = false;
    for (const auto& port : *ports) given = given || port.name == line.name;
    if (!given) ports->push_back({line.name, line.port});
  }
  return true;
}

}  // namespace

bool PlanWatch(const Invocation& inv, const kivtools::TagFile& tags, std::vector<WatchItem>* items,
               std::vector<WatchLinePlan>* lines, std::string* error) {
  std::vector<NamedPort> ports;
  if (!CollectPorts(inv, tags, &ports, error)) return false;
  items->clear();
  lines->clear();
  const std::string ownLabel = inv.line.port.empty() ? kEmbeddedLabel : inv.line.port;
  for (const auto& text : inv.items) {
    WatchItem item;
    if (!ParseWatchItem(text, tags, &item, error)) return false;
    std::string label = ownLabel;
    std::string port = inv.line.port;
    if (!item.line.empty()) {
      const NamedPort* named = nullptr;
      // The scan runs to the end, so when --line gives a name twice, the later port counts.
      for (const auto& p : ports) named = p.name == item.line ? &p : named;
      if (named == nullptr) {
        *error = "watch: " + text + ": no line is named \"" + item.line +
                 "\" (name it with --line " + item.line + "=PORT or a [[line]] in the tag file)";
        return false;
      }
      if (named->port.empty()) {
        *error = "watch: the line \"" + item.line + "\" has no port";
        return false;
      }
      label = named->name;
      port = named->port;
    }
    const uint8_t station = StationOf(item, static_cast<uint8_t>(inv.line.station));
    item.station = station;
    item.line = label;
    WatchLinePlan* plan = nullptr;
    // Looked up afresh for each item: push_back may move the elements, so a pointer from an
    // earlier round could dangle.
    for (auto& existing : *lines) plan = existing.label == label ? &existing : plan;
    if (plan == nullptr) {
      for (const auto& existing : *lines) {
        // One port under two labels would be opened as two lines. An empty port is left out of the
        // comparison.
        if (!port.empty() && existing.line.port == port) {
          *error = "watch: the lines \"" + existing.label + "\" and \"" + label +
                   "\" name the same port " + port;
          return false;
        }
      }
      lines->push_back(WatchLinePlan{label, inv.line, {}});
      plan = &lines->back();
      plan->line.port = port;
    }
    StationGroup* group = nullptr;
    for (auto& existing : plan->stations) group = existing.station == station ? &existing : group;
    if (group == nullptr) {
      plan->stations.push_back(StationGroup{station, {}});
      group = &plan->stations.back();
    }
    // Taken before the push below, so the size is the index this item is about to get.
    group->items.push_back(items->size());
    items->push_back(item);
  }
  // The trace hook is one for the process: it would mix the lines' frames.
  if (lines->size() > 1 && inv.line.trace) {
    *error = "watch: --trace shows the frames of one line; leave it out with several lines";
    return false;
  }
  // Lines sampled side by side need managers that do not wait for each other,
  // and a port number each for their device.
  for (size_t i = 0; i < lines->size(); ++i) {
    (*lines)[i].line.independent = lines->size() > 1;
    (*lines)[i].line.portSlot = static_cast<int>(i);
  }
  return true;
}

}  // namespace kivcli
