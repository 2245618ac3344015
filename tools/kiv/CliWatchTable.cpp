/*
 * Keeps the latest state of each watched item and turns it into text. Add folds samples into the
 * state, Render lays it out as aligned columns with status lines below, and Summary gives the
 * closing totals. Items are matched to readings by position, so samples must carry readings in the
 * order of the items given to the constructor.
 */
#include "CliWatchTable.h"

#include <algorithm>
#include <cstdio>

#include "CliHex.h"

namespace kivcli {

namespace {

constexpr size_t kCellLimit = 24;  // value and raw bytes are cut beyond this

// The dots count toward the limit: 30 characters cut to 24 keep 21 and gain "...". Limits of 1 to
// 3 leave no room for dots beside text and cut plainly.
std::string Cut(const std::string& text, size_t limit) {
  if (limit == 0 || text.size() <= limit) return text;
  return limit <= 3 ? text.substr(0, limit) : text.substr(0, limit - 3) + "...";
}

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

WatchTable::WatchTable(const std::vector<WatchItem>& items) {
  for (const auto& item : items) {
    ItemState state;
    state.name = item.name;
    items_.push_back(state);
  }
}

void WatchTable::Add(const Sample& sample) {
  if (!sample.outcome.Ok()) return;
  for (size_t i = 0; i < items_.size() && i < sample.readings.size(); ++i) {
    ItemState& state = items_[i];
    const Reading& reading = sample.readings[i];
    // Set before the check below, so an item in error shows it beside its last good value, which
    // stays.
    state.error = reading.ErrorText();
    if (!reading.Ok()) continue;
    const DecodedValue value = DecodeValue(reading.transportSize, reading.bytes);
    // Compared before `state.bytes` is overwritten below. The first value counts as a change.
    if (!state.seen || reading.bytes != state.bytes) state.changed = ClockTime(sample.time);
    // The range starts anew at the first value and after a non-numeric one. Values 5, 3, 8 give
    // minimum 3 and maximum 8.
    if (value.numeric && (!state.seen || !state.numeric || value.number < state.min)) {
      state.min = value.number;
      state.minText = value.text;
    }
    if (value.numeric && (!state.seen || !state.numeric || value.number > state.max)) {
      state.max = value.number;
      state.maxText = value.text;
    }
    if (!value.numeric) state.minText = state.maxText = "-";
    state.numeric = value.numeric;
    state.seen = true;
    state.bytes = reading.bytes;
    state.value = value.text.empty() ? "(no value)" : value.text;
    state.raw = FormatHex(reading.bytes);
  }
}

std::string WatchTable::StatusText(const WatchStatus& status) {
  char rate[32];
  // 120 samples whose starts span 11.92 s give 119 / 11.92, shown as 9.98/s.
  std::snprintf(rate, sizeof rate, "%.2f/s", status.Rate());
  return std::to_string(status.samples) + " samples, " + std::to_string(status.failed) +
         " failed, " + rate;
}

std::vector<std::string> WatchTable::Render(const WatchStatus& status, size_t width) const {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ITEM", "VALUE", "RAW", "CHANGED", "MIN", "MAX", "ERROR"});
  for (const auto& item : items_) {
    rows.push_back({item.name, Cut(item.value, kCellLimit), Cut(item.raw, kCellLimit), item.changed,
                    item.minText, item.maxText, item.error});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // The last column needs no padding; the others are two spaces wider than their longest cell.
      line += c + 1 < row.size() ? Pad(row[c], widths[c] + 2) : row[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  lines.push_back("");
  lines.push_back(StatusText(status) + " (every " + std::to_string(status.intervalMs) + " ms); " +
                  (status.line.empty() ? "line open" : status.line));
  if (!status.lastFailure.empty()) lines.push_back("last failure " + status.lastFailure);
  // Cut last, once the columns are aligned; a longer line would wrap and upset the redraw in
  // place.
  for (auto& line : lines) line = Cut(line, width);
  return lines;
}

std::vector<std::string> WatchTable::Summary(const WatchStatus& status) const {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", status.elapsedS);
  std::vector<std::string> lines = {std::string("watched ") + elapsed + ": " + StatusText(status)};
  for (const auto& item : items_) {
    if (!item.seen) {
      lines.push_back(item.name + ": no value" +
                      (item.error.empty() ? std::string() : " (" + item.error + ")"));
    } else if (item.numeric) {
      lines.push_back(item.name + ": last " + item.value + ", min " + item.minText + ", max " +
                      item.maxText);
    } else {
      lines.push_back(item.name + ": last " + item.value);
    }
  }
  return lines;
}

}  // namespace kivcli
