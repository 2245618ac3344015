/*
 * Keeps a running state per watched item and lays it out as lines of text. Add folds each sample
 * into the values, extremes, change times and stale marks; Render builds a row per item and
 * narrows the table step by step until it fits; Summary words the closing totals from the same
 * state. The items, their states and a sample's readings share one index order, which Add relies
 * on. Render is const but updates the remembered column widths, so calls on one table must not
 * overlap.
 */
#include "CliWatchTable.h"

#include <algorithm>
#include <cstdio>

#include "CliHex.h"
#include "CliTerminal.h"

namespace kivcli {

namespace {

constexpr size_t kCellLimit = 24;  // value and raw bytes are cut beyond this

std::string Cut(const std::string& text, size_t limit) {
  // A limit of 0 means no limit, so a caller that computes a limit must not let it reach 0 by
  // accident. With a limit of 10, "123456789012" becomes "1234567..."; at 3 or less there is no
  // room for the dots.
  if (limit == 0 || text.size() <= limit) return text;
  return limit <= 3 ? text.substr(0, limit) : text.substr(0, limit - 3) + "...";
}

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// `text` within `width`, shortened in the middle: both ends of a name tell
// it apart ("boiler..outlet.temp").
std::string Middle(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  if (width <= 2) return text.substr(0, width);
  // The head gets the odd character: "abcdefghij" in 7 keeps 5 characters, 3 in front and 2
  // behind, as "abc..ij".
  const size_t keep = width - 2;
  const size_t head = (keep + 1) / 2;
  return text.substr(0, head) + ".." + text.substr(text.size() - (keep - head));
}

// The names within `width`, or as much wider as keeps every two of them apart.
std::vector<std::string> UniqueNames(const std::vector<std::string>& names, size_t width) {
  size_t longest = 0;
  for (const auto& name : names) longest = std::max(longest, name.size());
  // "tank1.level" and "tank2.level" both become "tan..vel" at width 8 and stay alike at 9 and 10,
  // so the result has width 11. The loop ends at the longest name at the latest, where nothing is
  // shortened.
  for (size_t w = std::max<size_t>(width, 1);; ++w) {
    std::vector<std::string> shortened;
    for (const auto& name : names) shortened.push_back(Middle(name, w));
    bool unique = true;
    for (size_t i = 0; i < names.size() && unique; ++i) {
      for (size_t k = i + 1; k < names.size() && unique; ++k) {
        // Items that truly have the same name are no clash; no width could tell them apart.
        unique = !(shortened[i] == shortened[k] && names[i] != names[k]);
      }
    }
    if (unique || w >= longest) return shortened;
  }
}

// "9.98/s", "120/s", "0.05/s": three figures at most, two decimals at most
// above one sample a second.
std::string Rate(double perSecond) {
  char text[32];
  if (perSecond >= 100) {
    std::snprintf(text, sizeof text, "%.0f/s", perSecond);
  } else if (perSecond >= 10) {
    std::snprintf(text, sizeof text, "%.1f/s", perSecond);
  } else if (perSecond >= 0.1) {
    std::snprintf(text, sizeof text, "%.2f/s", perSecond);
  } else {
    // Two significant digits instead of two decimals, so that a slow rate such as 0.0123 shows as
    // "0.012/s".
    std::snprintf(text, sizeof text, "%.2g/s", perSecond);
  }
  return text;
}

}  // namespace

WatchTable::WatchTable(const std::vector<WatchItem>& items) : watched_(items) {
  for (const auto& item : items) {
    // One item that differs from the first is enough. With no items the loop does not run, so
    // front() is not called on an empty vector.
    several_ = several_ || item.line != items.front().line || item.station != items.front().station;
  }
  for (const auto& item : items) {
    ItemState state;
    state.name = item.name;
    state.unit = item.unit;
    state.line = item.line;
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
    state.jobFailed = !reading.failure.empty();
    if (!reading.Ok()) {
      // The last value, raw bytes and extremes stay as they are. An item that never had a value
      // has nothing to be stale.
      state.stale = state.seen;
      continue;
    }
    state.stale = false;
    const DecodedValue value = DecodeReading(watched_[i], reading);
    // The raw bytes are compared, not the shown text, and a first value counts as a change. This
    // and the two extremes below need the old state, so seen, numeric and bytes are set after
    // them.
    if (!state.seen || reading.bytes != state.bytes) state.changed = ClockTime(sample.time);
    // A number after a value that was not numeric starts the extremes anew: 5, 7, a text, then 6
    // leaves both minimum and maximum at 6.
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

// Eleven samples whose first and last began 10 s apart span ten intervals, which gives "1.00/s".
std::string WatchTable::StatusText(const WatchStatus& status) {
  // No rate before a second sample: there is nothing to measure it by.
  return Counted(status.samples, "sample") + ", " + std::to_string(status.failed) + " failed" +
         (status.samples > 1 && status.spanS > 0 ? ", " + Rate(status.Rate()) : "");
}

std::vector<std::string> WatchTable::Render(const WatchStatus& status, size_t width) const {
  // The order must match the header row and the rows pushed below, since the numbers index both.
  enum Column { kItem, kValue, kRaw, kChanged, kMin, kMax, kAt, kError, kColumns };
  // An error every item of a line has is the line's: told once, below.
  std::vector<std::string> lineErrors;
  std::vector<bool> byLine(items_.size(), false);
  for (size_t i = 0; i < items_.size(); ++i) {
    bool same = items_[i].jobFailed;
    size_t count = 0;
    for (const auto& other : items_) {
      if (other.line != items_[i].line) continue;
      same = same && other.jobFailed && other.error == items_[i].error;
      ++count;
    }
    // The error moves below the table only if the line has more than one item; a single item keeps
    // it in its own row.
    byLine[i] = same && count > 1;
    if (!byLine[i]) continue;
    const std::string text = "line " + items_[i].line + ": " + items_[i].error;
    // Each item of the line arrives here with the same text, so it is added only once.
    if (std::find(lineErrors.begin(), lineErrors.end(), text) == lineErrors.end()) {
      lineErrors.push_back(text);
    }
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ITEM", "VALUE", "RAW", "CHANGED", "MIN", "MAX", "AT", "ERROR"});
  // A value keeps its unit and its stale mark, however narrow the column.
  std::vector<std::string> suffixes;
  for (size_t i = 0; i < items_.size(); ++i) {
    const ItemState& item = items_[i];
    suffixes.push_back((item.seen && !item.unit.empty() ? " " + item.unit : "") +
                       (item.stale ? " (stale)" : ""));
    // The value is cut before its suffix is added: 30 characters with the unit "bar" give a cell
    // of 24 + 4 = 28.
    rows.push_back({item.name, Cut(item.value, kCellLimit) + suffixes.back(),
                    Cut(item.raw, kCellLimit), item.changed, item.minText, item.maxText, item.at,
                    byLine[i] ? std::string() : item.error});
  }
  // Columns keep the widest they were: a value that changes does not make
  // the table jump.
  widest_.resize(kColumns, 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widest_[c] = std::max(widest_[c], row[c].size());
  }
  // The narrowing works on this copy. Done on widest_ itself, it would be lasting, and a terminal
  // made wider again would not get its full columns back.
  std::vector<size_t> widths = widest_;
  std::vector<bool> shown(kColumns, true);
  shown[kAt] = several_;
  auto total = [&] {
    size_t sum = 0;
    // Each shown column counts two spaces of gap, and the last one's is taken off again. ITEM,
    // VALUE and ERROR are never hidden, so the sum cannot fall below 2.
    for (size_t c = 0; c < kColumns; ++c) sum += shown[c] ? widths[c] + 2 : 0;
    return sum - 2;
  };
  // What goes first when the terminal is narrow; the error goes last.
  for (const Column c : {kRaw, kChanged, kMin, kMax, kAt}) {
    if (width == 0 || total() <= width) break;
    shown[c] = false;
  }
  // Names are shortened in the middle, and no two alike; then values.
  std::vector<std::string> names;
  for (const auto& item : items_) names.push_back(item.name);
  constexpr size_t kNarrowest = 8;
  if (width != 0 && total() > width) {
    const size_t over = total() - width;
    // A column of 20 that is 10 over shrinks to 10; one of 12 stops at 8 instead of 2. The
    // comparison before the subtraction keeps the unsigned result from wrapping.
    const size_t want = std::max(kNarrowest, widths[kItem] > over ? widths[kItem] - over : 0);
    names = UniqueNames(names, std::min(widths[kItem], want));
    widths[kItem] = 4;  // the header
    // UniqueNames may have needed more than was asked for, so the column takes the real widths and
    // the total is measured again below.
    for (const auto& name : names) widths[kItem] = std::max(widths[kItem], name.size());
  }
  size_t longestSuffix = 0;
  for (const auto& suffix : suffixes) longestSuffix = std::max(longestSuffix, suffix.size());
  if (width != 0 && total() > width) {
    const size_t over = total() - width;
    // Four characters beyond the longest suffix leave room for one character of the value and
    // "...". With " bar (stale)", 12 characters long, the column stops at 16.
    const size_t narrowest = std::max(kNarrowest, longestSuffix + 4);
    widths[kValue] = std::min(
        widths[kValue], std::max(narrowest, widths[kValue] > over ? widths[kValue] - over : 0));
  }
  if (width != 0 && total() > width) {
    const size_t over = total() - width;
    // The error column takes whatever is still over and may shrink to nothing.
    widths[kError] = widths[kError] > over ? widths[kError] - over : 0;
  }
  std::vector<std::string> lines;
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    std::string line;
    // ERROR is always shown and comes last, so it needs no padding behind it.
    size_t last = kError;
    for (size_t c = 0; c < kColumns; ++c) {
      if (!shown[c]) continue;
      std::string cell;
      if (c == kItem) {
        // Row 0 is the header, so item rows are one ahead of names, suffixes and items_.
        cell = r == 0 ? row[c] : names[r - 1];
      } else if (c == kValue && r > 0 && row[c].size() > widths[c]) {
        // The value is cut, never its unit or stale mark.
        const std::string& suffix = suffixes[r - 1];
        const std::string& value = items_[r - 1].value;
        // Cut anew from the full value, because the row's cell already carries the suffix: in a
        // column of 16 with a suffix of 12, "123456" becomes "1..." plus the suffix. A column
        // narrowed this far still leaves at least 4, so Cut does not get the 0 that would mean no
        // limit.
        cell = Cut(value, widths[c] > suffix.size() ? widths[c] - suffix.size() : 0) + suffix;
      } else if (c == kError) {
        cell = widths[c] == 0 ? std::string() : FitText(row[c], widths[c]);
      } else {
        cell = Cut(row[c], widths[c]);
      }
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
  // These are the errors left out of the rows above.
  for (const auto& text : lineErrors) {
    for (auto& line : WrapText(text, width, 2)) lines.push_back(line);
  }
  if (!status.lastFailure.empty()) {
    for (auto& line : WrapText("last failure " + status.lastFailure, width, 2)) {
      lines.push_back(line);
    }
  }
  for (auto& line : WrapText(status.hint, width, 2)) lines.push_back(line);
  return lines;
}

std::vector<std::string> WatchTable::Summary(const WatchStatus& status) const {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", status.elapsedS);
  std::vector<std::string> lines = {std::string("watched ") + elapsed + ": " + StatusText(status)};
  for (const auto& item : items_) {
    // An item that never gave a value shows its error instead, if it has one. One that was seen
    // shows its last value even if later reads failed.
    if (!item.seen) {
      lines.push_back(item.name + ": no value" +
                      (item.error.empty() ? std::string() : " (" + item.error + ")"));
    } else if (item.numeric) {
      const std::string unit = item.unit.empty() ? "" : " " + item.unit;
      lines.push_back(item.name + ": last " + item.value + unit + ", min " + item.minText + unit +
                      ", max " + item.maxText + unit);
    } else {
      lines.push_back(item.name + ": last " + item.value);
    }
  }
  return lines;
}

}  // namespace kivcli
