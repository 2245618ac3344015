// The terminal view of `kiv watch`: per item the decoded value, the raw
// bytes, when it last changed, its minimum and maximum since the start and the
// item's error; below, the samples taken, failed and the achieved rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CliLog.h"

namespace kivcli {

struct WatchStatus {
  uint64_t samples = 0;  // taken, failed ones included
  uint64_t failed = 0;
  double elapsedS = 0;  // since the first sample began
  double spanS = 0;     // from the first sample's start to the last one's
  uint32_t intervalMs = 0;
  std::string line;         // empty while the line is open; else what became of it
  std::string lastFailure;  // when and why the last sample failed
  std::string hint;         // what to check, told once (a station silent behind a device server)

  // Samples per second, start to start; 0 before the second sample.
  double Rate() const {
    return samples > 1 && spanS > 0 ? static_cast<double>(samples - 1) / spanS : 0;
  }
};

class WatchTable {
 public:
  explicit WatchTable(const std::vector<WatchItem>& items);

  // Takes a sample in. An item it has no value for keeps its last one,
  // marked stale.
  void Add(const Sample& sample);

  // The table and its status lines within `width` columns (0: no limit):
  // the columns RAW, CHANGED, MIN, MAX and AT go first, then names are
  // shortened in the middle (no two alike), then values are cut (never their
  // unit or stale mark); ERROR stays, shortened with its code kept; an error
  // every item of a line has is told once below the table; the status lines
  // wrap. Columns keep the widest width they had.
  std::vector<std::string> Render(const WatchStatus& status, size_t width) const;
  // What is left on the screen or the log's side at the end: the totals and
  // each item's last value, minimum and maximum.
  std::vector<std::string> Summary(const WatchStatus& status) const;
  // "120 samples, 2 failed, 9.98/s"; "1 sample, 0 failed" (no rate yet)
  static std::string StatusText(const WatchStatus& status);

 private:
  struct ItemState {
    std::string name;
    std::string unit;
    std::string line;                 // the line's label
    bool seen = false;                // a value came at least once
    std::vector<uint8_t> bytes;       // the last value's
    std::string value, raw, changed;  // shown
    std::string error;
    bool jobFailed = false;  // the error is the read job's, not the item's return code
    std::string at;          // "LINE:STATION" where items come from more than one place
    bool stale = false;
    bool numeric = false;
    double min = 0, max = 0;
    std::string minText, maxText;
  };
  std::vector<ItemState> items_;
  std::vector<WatchItem> watched_;
  bool several_ = false;                // items from several lines or stations
  mutable std::vector<size_t> widest_;  // each column's widest so far
};

}  // namespace kivcli
