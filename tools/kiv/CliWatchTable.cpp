#include "CliWatchTable.h"

#include <algorithm>
#include <cstdio>

#include "CliHex.h"
#include "CliTerminal.h"

namespace kivcli {

namespace {

constexpr size_t kCellLimit = 24;  // value and raw bytes are cut beyond this

std::string Cut(const std::string& text, size_t limit) {
  if (limit == 0 || text.size() <= limit) return text;
  return limit <= 3 ? text.substr(0, limit) : text.substr(0, limit - 3) + "...";
}

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

WatchTable::WatchTable(const std::vector<WatchItem>& items) : watched_(items) {
  for (const auto& item : items) {
    several_ = several_ || item.line != items.front().line || item.station != items.front().station;
  }
  for (const auto& item : items) {
    ItemState state;
    state.name = item.unit.empty() ? item.name : item.name + " [" + item.unit + "]";
    state.at = item.line + (item.station ? ":" + std::to_string(*item.station) : "");
    items_.push_back(state);
  }
}

void WatchTable::Add(const Sample& sample) {
  if (sample.readings.empty()) {
    // Nothing was read: every value shown is now an old one.
    for (auto& state : items_) state.stale = state.seen;
    return;
  }
  for (size_t i = 0; i < items_.size() && i < sample.readings.size(); ++i) {
    ItemState& state = items_[i];
    const Reading& reading = sample.readings[i];
    state.error = reading.ErrorText();
    if (!reading.Ok()) {
      state.stale = state.seen;
      continue;
    }
    state.stale = false;
    const DecodedValue value = DecodeReading(watched_[i], reading);
    if (!state.seen || reading.bytes != state.bytes) state.changed = ClockTime(sample.time);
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
  std::snprintf(rate, sizeof rate, "%.2f/s", status.Rate());
  return std::to_string(status.samples) + " samples, " + std::to_string(status.failed) +
         " failed, " + rate;
}

std::vector<std::string> WatchTable::Render(const WatchStatus& status, size_t width) const {
  enum Column { kItem, kValue, kRaw, kChanged, kMin, kMax, kAt, kError, kColumns };
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ITEM", "VALUE", "RAW", "CHANGED", "MIN", "MAX", "AT", "ERROR"});
  for (const auto& item : items_) {
    const std::string value = item.stale ? item.value + " (stale)" : item.value;
    rows.push_back({item.name, Cut(value, kCellLimit), Cut(item.raw, kCellLimit), item.changed,
                    item.minText, item.maxText, item.at, item.error});
  }
  std::vector<size_t> widths(kColumns, 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::vector<bool> shown(kColumns, true);
  shown[kAt] = several_;
  auto total = [&] {
    size_t sum = 0;
    for (size_t c = 0; c < kColumns; ++c) sum += shown[c] ? widths[c] + 2 : 0;
    return sum - 2;
  };
  // What goes first when the terminal is narrow; the error goes last.
  for (const Column c : {kRaw, kChanged, kMin, kMax, kAt}) {
    if (width == 0 || total() <= width) break;
    shown[c] = false;
  }
  constexpr size_t kNarrowest = 8;
  for (const Column c : {kValue, kItem}) {
    if (width == 0 || total() <= width) break;
    const size_t over = total() - width;
    widths[c] = std::min(widths[c], std::max(kNarrowest, widths[c] > over ? widths[c] - over : 0));
  }
  if (width != 0 && total() > width) {
    const size_t over = total() - width;
    widths[kError] = widths[kError] > over ? widths[kError] - over : 0;
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    size_t last = kError;
    for (size_t c = 0; c < kColumns; ++c) {
      if (!shown[c]) continue;
      const std::string cell = c != kError      ? Cut(row[c], widths[c])
                               : widths[c] == 0 ? std::string()
                                                : FitText(row[c], widths[c]);
      line += c == last ? cell : Pad(cell, widths[c] + 2);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Narrower than the narrowest columns: cut like any text.
    lines.push_back(Cut(line, width));
  }
  lines.push_back("");
  const std::string state = StatusText(status) + " (every " + std::to_string(status.intervalMs) +
                            " ms); " + (status.line.empty() ? "line open" : status.line);
  for (auto& line : WrapText(state, width, 2)) lines.push_back(line);
  if (!status.lastFailure.empty()) {
    for (auto& line : WrapText("last failure " + status.lastFailure, width, 2)) {
      lines.push_back(line);
    }
  }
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
