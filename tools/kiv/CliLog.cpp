/*
 * Turns the text of a watch item into a WatchItem, writes samples as CSV or JSON lines, and reads
 * such logs back as rows of numbers for a plot. On the way out, a log's Write formats one sample
 * and hands it to Put, which writes and flushes it. On the way back, OpenTrendSource looks at the
 * first character, takes the item names from the header or the first lines, and returns a source
 * whose Next yields one row per sample. Writers and readers share the column layout and the time
 * format, so a change to one side needs the same change on the other.
 */
#include "CliLog.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "CliHex.h"
#include "CliSystem.h"
#include "CliValues.h"

namespace kivcli {

namespace {

using nlohmann::json;

constexpr size_t kMaxNameLength = 64;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is made to begin in March, which puts the leap day at its end. 1970-01-01 becomes
  // year 1969 with doy 306, so era is 4, yoe 369 and doe 135080; 4 * 146097 + 135080 - 719468
  // gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Adding -3 to the unsigned month wraps around and still yields m - 3 for March to December.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Spreadsheets take a cell that starts with one of these for a formula.
bool LooksLikeFormula(const std::string& text) {
  return !text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr;
}

}  // namespace

// Cuts the text at the first '=' and then at the last '@', resolves what lies between, and lets
// the explicit NAME, LINE and STATION override what the resolver filled in. *item is written on
// success alone, so a caller keeps its old value when false comes back.
bool ParseWatchItem(const std::string& text, const kivtools::TagFile& tags, WatchItem* item,
                    std::string* error) {
  std::string rest = text;
  std::string name;
  const size_t equals = rest.find('=');
  if (equals != std::string::npos) {
    name = rest.substr(0, equals);
    rest = rest.substr(equals + 1);
    bool printable = !name.empty() && name.size() <= kMaxNameLength;
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second.
    for (const char c : name) printable = printable && c >= 0x20 && c < 0x7F;
    if (!printable) {
      *error = "watch: " + text + ": a NAME has 1 to 64 printable characters";
      return false;
    }
  }
  std::string where;
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    where = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  WatchItem parsed;
  if (!ResolveItem(rest, tags, &parsed, error)) {
    *error = "watch: " + *error;
    return false;
  }
  if (at != std::string::npos) {
    const size_t colon = where.rfind(':');
    std::string station = colon == std::string::npos ? where : where.substr(colon + 1);
    std::string line = colon == std::string::npos ? std::string() : where.substr(0, colon);
    const bool number =
        !station.empty() && station.find_first_not_of("0123456789") == std::string::npos;
    // A lone word that is not a number names a line: "@north" sets the line and leaves the station
    // as resolved, while "@3" sets the station.
    if (!number && colon == std::string::npos) {
      line = station;  // "@LINE"
      station.clear();
    }
    // The length is tested before std::stoi, so a long run of digits cannot overflow it. "126"
    // passes; "127" and "0003" do not.
    if (!station.empty() && (!number || station.size() > 3 || std::stoi(station) > 126)) {
      *error = "watch: " + text +
               ": after '@' comes [LINE:]STATION, STATION 0..126 (e.g. @3 or @north:3)";
      return false;
    }
    if (!station.empty()) parsed.station = static_cast<uint8_t>(std::stoi(station));
    if (!line.empty()) parsed.line = line;
    // Refuses a bare "ITEM@" and an empty line as in "@:3". "@north:" passes and means the same as
    // "@north".
    if (where.empty() || (colon != std::string::npos && line.empty())) {
      *error = "watch: " + text + ": after '@' comes [LINE:]STATION (e.g. @3 or @north:3)";
      return false;
    }
  }
  if (!name.empty()) parsed.name = name;
  *item = parsed;
  return true;
}

// With an empty tag file, there are no tags for the item to be looked up in.
bool ParseWatchItem(const std::string& text, WatchItem* item, std::string* error) {
  return ParseWatchItem(text, kivtools::TagFile(), item, error);
}

std::string ValueColumn(const WatchItem& item) {
  return item.unit.empty() ? item.name : item.name + " [" + item.unit + "]";
}

std::string Reading::ErrorText() const {
  // A job's failure goes first: the return code was never filled in by a read then.
  if (!failure.empty()) return failure;
  if (Ok()) return std::string();
  return "return code " + Hex8(returnCode) + " (" + kivtools::ReturnCodeText(returnCode) + ")";
}

std::string IsoTime(WallClock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Rounds down also before 1970, so that the milliseconds stay in 0..999: -1 ms gives second -1
  // and 999 ms.
  const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const LocalTime local = ToLocalTime(seconds);
  // The sign is printed separately, so the hours and minutes come from the absolute value: -12600
  // s is 210 minutes and prints as "-03:30".
  const long offset = std::labs(local.offsetSeconds) / 60;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.year,
                local.month, local.day, local.hour, local.minute, local.second,
                static_cast<int>(ms - seconds * 1000), local.offsetSeconds < 0 ? '-' : '+',
                offset / 60, offset % 60);
  return text;
}

std::string ClockTime(WallClock::time_point time) {
  const std::string iso = IsoTime(time);
  // Skips the 11 characters of "2024-05-01T" and takes the 12 of "12:34:56.789", which leaves out
  // the offset. It relies on a year of four digits.
  return iso.substr(11, 12);
}

bool ParseIsoTime(const std::string& text, double* wallSeconds) {
  int year, month, day, hour, minute, second, consumed = 0;
  // The widths in the pattern are maxima, so "2024-5-1T..." would match too; requiring 19 consumed
  // characters insists on the padded form. Second 60 is let through for a leap second.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 19 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  double fraction = 0;
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    // Takes any number of digits: ".789" adds 0.7, 0.08 and 0.009. Without a fraction, the zone
    // follows directly at index 19.
    double scale = 0.1;
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
    }
  }
  // The offset is only checked: the axis shows the local time as written.
  const std::string zone = text.substr(at);
  const bool zoneOk = zone.empty() || zone == "Z" ||
                      (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
  if (!zoneOk) return false;
  *wallSeconds =
      static_cast<double>(
          DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
          hour * 3600 + minute * 60 + second) +
      fraction;
  return true;
}

std::string CsvField(const std::string& text) {
  // Text without a comma, quote or line break goes out as it is; otherwise it is wrapped and inner
  // quotes are doubled, so a"b becomes "a""b". CsvReader::Next undoes this.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

DecodedValue DecodeReading(const WatchItem& item, const Reading& reading) {
  return kivtools::DecodeAs(item.type, reading.transportSize, reading.bytes, item.scale);
}

// --- logs -----------------------------------------------------------------------

SampleLog::~SampleLog() {
  // A stream that is not owned stays open for whoever passed it in.
  if (own_ && out_ != nullptr) std::fclose(out_);
}

void SampleLog::Put(const std::string& row) {
  // After the first failed write or flush nothing more is written, so no later row can follow a
  // torn one, and Good() stays false.
  if (!good_) return;
  good_ = std::fwrite(row.data(), 1, row.size(), out_) == row.size() && std::fflush(out_) == 0;
}

CsvLog::CsvLog(std::FILE* out, bool own, const std::vector<WatchItem>& items)
    : SampleLog(out, own), items_(items) {
  std::string header = "time,sample,result,code,text";
  for (const auto& item : items) {
    header += "," + CsvField(ValueColumn(item)) + "," + CsvField(item.name + " result");
  }
  // These columns come after all value pairs, so a reader can walk the pairs from column 5 on. Two
  // items make 5 + 4 + 4 = 13 columns.
  for (const auto& item : items) {
    header += "," + CsvField(item.name + " line") + "," + CsvField(item.name + " station");
  }
  Put(header + "\r\n");
}

void CsvLog::Write(const Sample& sample) {
  std::string row = IsoTime(sample.time) + "," + std::to_string(sample.number) + "," +
                    std::to_string(sample.outcome.result) + ",";
  if (!sample.outcome.Ok()) row += std::to_string(sample.outcome.code);
  row += "," + CsvField(sample.text);
  for (size_t i = 0; i < items_.size(); ++i) {
    // An item without a reading still takes its two fields, or the columns after it would shift
    // and the row would no longer match the header.
    if (i >= sample.readings.size()) {
      row += ",,";
      continue;
    }
    const Reading& reading = sample.readings[i];
    const DecodedValue value =
        reading.failure.empty() ? DecodeReading(items_[i], reading) : DecodedValue();
    // Only text gets the apostrophe: a number -5 stays -5, while a string "-5" is written as '-5.
    const std::string text =
        !value.numeric && LooksLikeFormula(value.text) ? "'" + value.text : value.text;
    row += "," + CsvField(text) + "," + (reading.Ok() ? "ok" : CsvField(reading.ErrorText()));
  }
  // An unset station leaves the field empty; station 0 is a set one and is written as 0.
  for (const auto& item : items_) {
    row += "," + CsvField(item.line) + "," + (item.station ? std::to_string(*item.station) : "");
  }
  Put(row + "\r\n");
}

JsonLinesLog::JsonLinesLog(std::FILE* out, bool own, const std::vector<WatchItem>& items)
    : SampleLog(out, own), items_(items) {}

void JsonLinesLog::Write(const Sample& sample) {
  json row = {
      {"time", IsoTime(sample.time)}, {"sample", sample.number}, {"ok", sample.outcome.Ok()}};
  if (!sample.outcome.Ok()) {
    row["outcome"] = OutcomeJson(sample.outcome);
    row["text"] = sample.text;
  }
  // A failed job fails its station's items only: the others are kept, as
  // in the CSV.
  if (sample.outcome.Ok() || !sample.readings.empty()) {
    json items = json::array();
    // Items beyond the readings are left out here, where the CSV writes empty fields. Entries keep
    // the order of items_, which JsonTrend relies on when it matches them to names by index.
    for (size_t i = 0; i < items_.size() && i < sample.readings.size(); ++i) {
      const Reading& reading = sample.readings[i];
      const WatchItem& item = items_[i];
      const DecodedValue value =
          reading.failure.empty() ? DecodeReading(item, reading) : DecodedValue();
      json entry = {{"name", item.name},
                    {"item", FormatItem(item.block)},
                    {"returnCode", reading.returnCode},
                    {"transportSize", reading.transportSize},
                    {"length", reading.length},
                    {"raw", FormatHex(reading.bytes, 0)},
                    {"line", item.line}};
      entry["station"] = item.station ? json(*item.station) : json(nullptr);
      if (!item.unit.empty()) entry["unit"] = item.unit;
      // An item that could not be decoded keeps its "value" key with null, so each entry has the
      // key.
      if (value.text.empty()) {
        entry["value"] = nullptr;
      } else if (value.numeric) {
        entry["value"] = value.number;
      } else {
        entry["value"] = value.text;
      }
      if (!reading.Ok()) entry["error"] = reading.ErrorText();
      items.push_back(std::move(entry));
    }
    row["items"] = std::move(items);
  }
  // Invalid UTF-8 cannot come from the decoder (text is printable ASCII), but
  // a name might carry it: it is replaced rather than thrown over.
  Put(row.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// --- reading back -------------------------------------------------------------

bool CsvReader::Next(std::vector<std::string>* fields) {
  fields->clear();
  // Looking ahead first keeps the line end of the last row from producing one more, empty record.
  if (in_.peek() == std::char_traits<char>::eof()) return false;
  std::string field;
  bool quoted = false;
  for (;;) {
    const int c = in_.get();
    if (c == std::char_traits<char>::eof()) {
      // An open quote at the end of the input drops the partial row and sets broken_, which tells
      // this false from an ordinary end. Outside quotes, a last row without a line end is still
      // returned.
      if (quoted) {
        broken_ = true;
        return false;
      }
      break;
    }
    if (quoted) {
      if (c != '"') {
        // Inside quotes commas and line breaks are data, so one record may span several lines.
        field += static_cast<char>(c);
      } else if (in_.peek() == '"') {
        field += static_cast<char>(in_.get());
      } else {
        quoted = false;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',') {
      fields->push_back(std::move(field));
      // A moved-from string has no specified content, so it is cleared before the next field.
      field.clear();
    } else if (c == '\n') {
      break;
    } else if (c == '\r' && in_.peek() == '\n') {
      in_.get();
      break;
    } else {
      field += static_cast<char>(c);
    }
  }
  fields->push_back(std::move(field));
  return true;
}

namespace {

constexpr size_t kFixedCsvColumns = 5;  // time, sample, result, code, text

double NumberOf(const std::string& text) {
  if (text.empty()) return kNaN;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be a finite number: "12 V", "inf" and an empty field all become NaN, which
  // a trend takes as no value.
  return *end == '\0' && std::isfinite(value) ? value : kNaN;
}

// "NAME [UNIT]" split into name and unit.
void SplitUnit(const std::string& column, std::string* name, std::string* unit) {
  // The last " [" starts the unit, so a name may hold brackets itself: "Flow [in] [l/s]" gives
  // "Flow [in]" and "l/s". A column with nothing before the bracket is taken as a name whole.
  const size_t open = column.rfind(" [");
  if (column.size() > 3 && column.back() == ']' && open != std::string::npos && open > 0) {
    *name = column.substr(0, open);
    *unit = column.substr(open + 2, column.size() - open - 3);
  } else {
    *name = column;
    unit->clear();
  }
}

bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r") == std::string::npos;
}

// Reads the sample rows of a CSV log from a stream that already stands behind the header. It holds
// the stream by reference through its reader, so the stream must outlive it.
class CsvTrend : public TrendSource {
 public:
  CsvTrend(std::istream& in, std::vector<std::string> names, std::vector<std::string> units,
           size_t columns)
      : reader_(in), columns_(columns) {
    names_ = std::move(names);
    units_ = std::move(units);
  }
  bool Next(TrendRow* row, std::string* error) override {
    std::vector<std::string> fields;
    for (;;) {
      ++line_;
      if (!reader_.Next(&fields)) {
        if (reader_.Broken()) *error = "row " + std::to_string(line_) + ": a quote is left open";
        return false;
      }
      if (!(fields.size() == 1 && fields[0].empty())) break;  // an empty line
    }
    // The column count is checked before any item field is read, since the loop below indexes
    // without further checks. Item 1, for example, has its value in field 7 and its result in
    // field 8.
    if (fields.size() != columns_ || !ParseIsoTime(fields[0], &row->wallSeconds)) {
      *error = "row " + std::to_string(line_) + ": not a row of kiv watch";
      return false;
    }
    row->failed = fields[2] != "0";
    row->values.assign(names_.size(), kNaN);
    row->itemFailed.assign(names_.size(), false);
    for (size_t i = 0; i < names_.size(); ++i) {
      // An item that was not read has NaN as its value, but it is marked failed only when the
      // whole sample is marked failed too.
      if (fields[kFixedCsvColumns + 2 * i + 1] == "ok") {
        row->values[i] = NumberOf(fields[kFixedCsvColumns + 2 * i]);
      } else {
        row->itemFailed[i] = row->failed;
      }
    }
    return true;
  }

 private:
  CsvReader reader_;
  size_t columns_;
  // The header is row 1, so the first sample is reported as row 2. Records are counted, so a line
  // break inside quotes does not add one.
  size_t line_ = 1;
};

// JSON lines are read once, front to back, so that a pipe or a FIFO serves
// too: the lines read while looking for the names are kept and given first.
class JsonTrend : public TrendSource {
 public:
  explicit JsonTrend(std::istream& in) : in_(in) {}

  bool Next(TrendRow* row, std::string* error) override {
    std::string text;
    do {
      // At the end of the input *error is left alone; that is how a caller tells the end from a
      // broken line.
      if (!NextLine(&text)) return false;
    } while (Blank(text));
    // With exceptions turned off, bad JSON gives a discarded value, which the is_object() test
    // then refuses.
    const json object = json::parse(text, nullptr, false);
    if (!object.is_object() || !object.contains("time") || !object["time"].is_string() ||
        !ParseIsoTime(object["time"].get<std::string>(), &row->wallSeconds)) {
      *error = "line " + std::to_string(line_) + ": not a line of kiv watch";
      return false;
    }
    row->failed = !object.value("ok", false);
    // A failed sample may have no "items"; the empty list then leaves every value NaN and every
    // item failed.
    const json items = object.value("items", json::array());
    if (!items.is_array()) {
      *error = "line " + std::to_string(line_) + ": \"items\" is not a list";
      return false;
    }
    row->values.assign(names_.size(), kNaN);
    // Starts from the sample's state and is cleared below for each item that was read, because a
    // failed sample can still hold good readings from other stations.
    row->itemFailed.assign(names_.size(), row->failed);
    for (size_t i = 0; i < names_.size() && i < items.size(); ++i) {
      const json& item = items[i];
      // The type is tested before the number is fetched, because value() throws on a type it
      // cannot convert. 0xFF is the code that Reading::Ok() takes as success.
      const bool read = item.is_object() && item.value("returnCode", json()).is_number() &&
                        item.value("returnCode", 0) == 0xFF;
      if (read) row->itemFailed[i] = false;
      // A text value counts as read but has no number, so it stays NaN.
      if (read && item.contains("value") && item["value"].is_number()) {
        row->values[i] = item["value"].get<double>();
      }
    }
    return true;
  }

  // The names come with the first sample that succeeded. False when a line
  // before it is not JSON.
  bool FindNames() {
    // Must run once before the first Next(). Each line read here goes into kept_, so that Next()
    // still delivers the samples passed over in the search.
    std::string text;
    while (std::getline(in_, text)) {
      kept_.push_back(text);
      if (Blank(text)) continue;
      const json object = json::parse(text, nullptr, false);
      if (!object.is_object()) return false;
      const json items = object.value("items", json());
      // A line without an "items" list cannot name anything, so the search goes on. If no line has
      // one, the result is still true and the source has no names.
      if (!items.is_array()) continue;
      for (const auto& item : items) {
        // An entry that is not an object still adds an empty name, which keeps names_ in step with
        // the indexes of "items".
        names_.push_back(item.is_object() ? item.value("name", "") : "");
        units_.push_back(item.is_object() && item.contains("unit") && item["unit"].is_string()
                             ? item["unit"].get<std::string>()
                             : "");
      }
      break;
    }
    return true;
  }

 private:
  bool NextLine(std::string* text) {
    ++line_;
    // Kept lines are handed out first, each moved out since it is needed once; after them reading
    // goes on where FindNames() stopped.
    if (next_ < kept_.size()) {
      *text = std::move(kept_[next_++]);
      return true;
    }
    kept_.clear();
    next_ = 0;
    return static_cast<bool>(std::getline(in_, *text));
  }

  std::istream& in_;
  std::vector<std::string> kept_;
  size_t next_ = 0;
  size_t line_ = 0;
};

}  // namespace

// Works with peek() and get() alone, never seeking, so a pipe will do. The source returned keeps a
// reference to the stream, which the caller must keep alive.
std::unique_ptr<TrendSource> OpenTrendSource(std::istream& in, std::string* error) {
  // Blank lines before the first row carry nothing.
  while (in.peek() == '\n' || in.peek() == '\r' || in.peek() == ' ' || in.peek() == '\t') in.get();
  const int first = in.peek();
  if (first == '{') {
    auto source = std::make_unique<JsonTrend>(in);
    if (!source->FindNames()) {
      *error = "not a JSON-lines log of kiv watch";
      return nullptr;
    }
    return source;
  }
  // This reader holds no input of its own beyond the record it returns, so the one inside CsvTrend
  // carries on exactly at the first sample row.
  CsvReader headerReader(in);
  std::vector<std::string> header;
  const char* fixed[] = {"time", "sample", "result", "code", "text"};
  // After the fixed columns they must come in pairs, or the walk below would lose step.
  bool ok = headerReader.Next(&header) && header.size() >= kFixedCsvColumns &&
            (header.size() - kFixedCsvColumns) % 2 == 0;
  for (size_t i = 0; ok && i < kFixedCsvColumns; ++i) ok = header[i] == fixed[i];
  if (!ok) {
    *error =
        "not a log of kiv watch: a CSV log starts with the header "
        "time,sample,result,code,text, and a JSON-lines log with '{'";
    return nullptr;
  }
  // Value and result per item, then (in logs that have them) line and
  // station per item: the first "NAME line" column ends the values.
  std::vector<std::string> names, units;
  for (size_t i = kFixedCsvColumns; i + 1 < header.size(); i += 2) {
    std::string name, unit;
    SplitUnit(header[i], &name, &unit);
    // Both the name and the count must fit, so that an item really called "X line" is not taken
    // for the start of the line columns. With two items and 13 columns, the loop stops at column
    // 9, as 13 - 5 = 4 * 2.
    if (!names.empty() && header[i] == names[0] + " line" &&
        header.size() - kFixedCsvColumns == 4 * names.size()) {
      break;
    }
    names.push_back(name);
    units.push_back(unit);
  }
  // The full header width is passed, line and station columns included, because each row is
  // checked against it.
  return std::make_unique<CsvTrend>(in, std::move(names), std::move(units), header.size());
}

}  // namespace kivcli
