// What `kiv watch` records: the items watched, one sample of them, the values
// decoded by transport size, and the logs a sample goes into (CSV after RFC
// 4180 with a header row, or JSON lines), each row flushed as it is written.
// The readers take such a log back for `kiv plot`.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <kiv/JobData.h>
#include "CliReport.h"
#include "CliTags.h"
#include "ValueCodec.h"

namespace kivcli {

using WallClock = std::chrono::system_clock;

// An item to watch: "[NAME=]ITEM[@[LINE:]STATION]". ITEM is item bytes as for
// `read` or the name of a tag; NAME names it for the table, the log and the
// plot (else the tag's name or the item's hex); STATION (0..126) and LINE (a
// name of --line or the tag file's [[line]]) say where it is read, else the
// tag's, else the command line's. False with a reason.
using WatchItem = NamedItem;
bool ParseWatchItem(const std::string& text, const kivtools::TagFile& tags, WatchItem* item,
                    std::string* error);
bool ParseWatchItem(const std::string& text, WatchItem* item, std::string* error);

// The name a log's header gives an item's value: "NAME", or "NAME [UNIT]".
std::string ValueColumn(const WatchItem& item);

// Values are decoded by the tools' shared codec (ValueCodec.h).
using kivtools::DecodedValue;
using kivtools::DecodeValue;

// One item in one sample.
struct Reading {
  uint8_t returnCode = 0;
  uint8_t transportSize = 0;
  uint16_t length = 0;
  std::vector<uint8_t> bytes;
  std::string failure;  // the job that should have read it failed: why

  bool Ok() const { return failure.empty() && returnCode == 0xFF; }
  // "" when the item was read; else "return code 0x0A (no such variable)" or
  // the job's failure.
  std::string ErrorText() const;
};

// The value of a reading as the item's type and scale decode it.
struct Reading;
DecodedValue DecodeReading(const WatchItem& item, const Reading& reading);

// One sample: a read job per station of every item.
struct Sample {
  uint64_t number = 0;  // from 1
  WallClock::time_point time;
  Outcome outcome;                // of the read jobs: the first failure, else ok
  std::string text;               // a failure told in words
  std::vector<Reading> readings;  // one per item when a job succeeded, else none
  bool stale = false;             // no job ran: the line was away for this slot
};

// "2024-05-01T12:34:56.789+02:00": local time with milliseconds and offset.
std::string IsoTime(WallClock::time_point time);
// "12:34:56.789", local.
std::string ClockTime(WallClock::time_point time);

// Parses IsoTime's form back into seconds of the wall clock it shows (the
// local time, counted as if it were UTC), which is what a time axis labels.
bool ParseIsoTime(const std::string& text, double* wallSeconds);

// A field of a CSV row, quoted when it needs to be.
std::string CsvField(const std::string& text);

// Where samples go. Each row is flushed once written.
class SampleLog {
 public:
  virtual ~SampleLog();  // closes a file of its own
  SampleLog(const SampleLog&) = delete;
  SampleLog& operator=(const SampleLog&) = delete;

  virtual void Write(const Sample& sample) = 0;
  // False once a write failed (disk full, a pipe closed).
  bool Good() const { return good_; }

 protected:
  // own: the log closes `out` at the end.
  SampleLog(std::FILE* out, bool own) : out_(out), own_(own) {}
  void Put(const std::string& row);

 private:
  std::FILE* out_;
  bool own_;
  bool good_ = true;
};

// CSV: columns time, sample, result, code, text, per item its value ("NAME"
// or "NAME [UNIT]") and "NAME result" ("ok" or the item's error), then per
// item "NAME line" and "NAME station" (where it was read). CRLF ends each row. A text value
// that a spreadsheet would take for a formula starts with an apostrophe.
class CsvLog : public SampleLog {
 public:
  CsvLog(std::FILE* out, bool own, const std::vector<WatchItem>& items);
  void Write(const Sample& sample) override;

 private:
  std::vector<WatchItem> items_;
};

// JSON lines: one object per sample, {"time", "sample", "ok", and "items"
// [{"name", "item", "value", "raw", "returnCode", "transportSize", "length",
// "line", "station", and "unit", "error" where there is one}] or "outcome"
// and "text"}.
class JsonLinesLog : public SampleLog {
 public:
  JsonLinesLog(std::FILE* out, bool own, const std::vector<WatchItem>& items);
  void Write(const Sample& sample) override;

 private:
  std::vector<WatchItem> items_;
};

// Reads CSV records after RFC 4180 (quoted fields may hold commas, quotes and
// line breaks); rows may end in CRLF or LF.
class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : in_(in) {}
  // False at the end of the input, or on a quote left open (Broken() then).
  bool Next(std::vector<std::string>* fields);
  bool Broken() const { return broken_; }

 private:
  std::istream& in_;
  bool broken_ = false;
};

// A log read back: time, the number of each item (NaN where it has none) and
// whether the sample failed. Names() and Units() have one entry per item
// (the unit empty where the log names none).
struct TrendRow {
  double wallSeconds = 0;
  bool failed = false;
  std::vector<double> values;
  std::vector<bool> itemFailed;  // per item: the sample failed for it
};

class TrendSource {
 public:
  virtual ~TrendSource() = default;
  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<std::string>& Units() const { return units_; }
  // False at the end; with a reason in *error when the input is broken.
  virtual bool Next(TrendRow* row, std::string* error) = 0;

 protected:
  std::vector<std::string> names_;
  std::vector<std::string> units_;
};

// Opens a CSV or JSON-lines log written by watch (told apart by its first
// byte). Null with a reason.
std::unique_ptr<TrendSource> OpenTrendSource(std::istream& in, std::string* error);

}  // namespace kivcli
