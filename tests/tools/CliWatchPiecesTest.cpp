// The pieces of watch and plot that need no line: values by transport size,
// the CSV and JSON-lines logs and their readers, local ISO times, the pacing
// grid and the terminal table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "CliLog.h"
#include "CliWatch.h"
#include "CliWatchTable.h"

namespace kivcli {
namespace {

using std::chrono::milliseconds;

// A text that fails to parse is recorded as a test failure but does not stop the test: the caller
// still gets the item in whatever state the parser left it.
WatchItem Item(const std::string& text) {
  WatchItem item;
  std::string error;
  EXPECT_TRUE(ParseWatchItem(text, &item, &error)) << error;
  return item;
}

// Builds one item's answer. The default return code 0xFF is the one the CSV log writes as "ok";
// passing another, such as 0x0A, makes an item that failed inside a sample that succeeded.
Reading Value(uint8_t ts, std::vector<uint8_t> bytes, uint8_t rc = 0xFF) {
  Reading r;
  r.returnCode = rc;
  r.transportSize = ts;
  r.bytes = std::move(bytes);
  // Transport size 4 carries its length in bits, the others used here in bytes: two bytes give 16
  // at size 4 and 2 at size 5. The count comes from r.bytes because the parameter has already been
  // moved from.
  r.length = static_cast<uint16_t>(ts == 4 ? r.bytes.size() * 8 : r.bytes.size());
  return r;
}

// The outcome keeps its defaults, which the CSV log writes as result 0 with an empty code and
// text. ms counts from the epoch, so 1714564800000 is noon UTC on 2024-05-01.
Sample Ok(uint64_t number, int64_t ms, std::vector<Reading> readings) {
  Sample s;
  s.number = number;
  s.time = WallClock::time_point(milliseconds(ms));
  s.readings = std::move(readings);
  return s;
}

// A sample whose whole job failed: readings stays empty, so writers and tables must cope with
// fewer readings than items.
Sample Failed(uint64_t number, int64_t ms) {
  Sample s;
  s.number = number;
  s.time = WallClock::time_point(milliseconds(ms));
  s.outcome.result = 3;
  s.outcome.code = 282;
  // The comma and the inner quotes are deliberate test data: they survive a round trip only if the
  // CSV and JSON writers escape them.
  s.text = "result class 3 (TIMEOUT): no answer, \"really\"";
  return s;
}

// Local time in a fixed zone for the test's duration.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    // The C library keeps its own copy of the zone, so a changed TZ is sure to take effect only
    // after tzset.
    tzset();
  }
  ~FixedZone() {
    // A TZ that was set but empty differs from one that was unset, so had_ decides which state
    // comes back, not whether old_ is empty. The environment belongs to the whole process: nested
    // zones must end in reverse order, as scopes make them do.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Bytes are read big-endian. Size 4 is unsigned, so 12 34 gives 0x1234 = 4660; size 5 is signed,
// so FF 9C gives 65436 - 65536 = -100; size 7 is a float or a double by its width. Size 9 is text
// while it is printable, and whatever fits no rule falls back to hex digits.
TEST(WatchValues, DecodedByTransportSize) {
  struct Case {
    uint8_t ts;
    std::vector<uint8_t> bytes;
    const char* text;
    bool numeric;
    double number;
  } cases[] = {
      {4, {0x12, 0x34}, "4660", true, 4660},
      {4, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295", true, 4294967295.0},
      {4, {0x01, 0x02, 0x03}, "010203", false, 0},  // no integer width
      {5, {0xFF, 0x9C}, "-100", true, -100},
      {5, {0x80}, "-128", true, -128},
      {5, {0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808", true, -9223372036854775808.0},
      {3, {0x01}, "1", true, 1},
      {7, {0x3F, 0xC0, 0x00, 0x00}, "1.5", true, 1.5},
      {7, {0x7F, 0xC0, 0x00, 0x00}, "nan", false, 0},
      {7, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, "3.141592653589793", true, M_PI},
      {9, {'k', 'i', 'v'}, "kiv", false, 0},
      {9, {'a', 0x1B, '['}, "611B5B", false, 0},  // no escape reaches a terminal
      {0x11, {0xAB}, "AB", false, 0},
      {4, {}, "", false, 0},
  };
  for (const auto& c : cases) {
    const DecodedValue v = DecodeValue(c.ts, c.bytes);
    // The cast matters: a uint8_t would be streamed as a character, not as a number.
    EXPECT_EQ(v.text, c.text) << int(c.ts);
    EXPECT_EQ(v.numeric, c.numeric) << c.text;
    // For rows that are not numeric the table's 0 is only a filler. NaN is among them: it has a
    // text but must not count as a number.
    if (c.numeric) {
      EXPECT_DOUBLE_EQ(v.number, c.number) << c.text;
    }
  }
}

// Without a name the address names the item, rewritten with blanks even if it was typed with
// colons. Refused are an empty name, a tab in a name, an address that is too short and a second
// equals sign.
TEST(WatchValues, ItemsWithAndWithoutNames) {
  EXPECT_EQ(Item("speed=10 08 00 01 00 00 00 00 00 00").name, "speed");
  EXPECT_EQ(Item("10:08:00:01:00:00:00:00:00:00").name, "10 08 00 01 00 00 00 00 00 00");
  for (const char* bad : {"=10 08 00 01 00 00 00 00 00 00", "a\tb=10 08 00 01 00 00 00 00 00 00",
                          "x=10 08 00", "x=y=10 08 00 01 00 00 00 00 00 00"}) {
    WatchItem item;
    std::string error;
    EXPECT_FALSE(ParseWatchItem(bad, &item, &error)) << bad;
  }
}

// POSIX zone strings count westward, so XYZ-05:30 lies east of Greenwich and shows as +05:30. The
// time of -1 ms checks that seconds round down: it must become 23:59:59.999 of the day before, not
// second 0 with a negative fraction.
TEST(WatchTime, IsoTimeCarriesTheLocalOffsetAndReadsBack) {
  struct Case {
    const char* zone;
    int64_t ms;
    const char* iso;
  } cases[] = {
      {"UTC0", 1714564800123, "2024-05-01T12:00:00.123+00:00"},
      {"XYZ-05:30", 1714564800007, "2024-05-01T17:30:00.007+05:30"},
      {"ABC+03", 1714564800999, "2024-05-01T09:00:00.999-03:00"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    FixedZone zone(c.zone);
    const auto time = WallClock::time_point(milliseconds(c.ms));
    EXPECT_EQ(IsoTime(time), c.iso) << c.zone;
    double wall = 0;
    ASSERT_TRUE(ParseIsoTime(c.iso, &wall)) << c.iso;
    // Wall-clock seconds: UTC plus the offset the text shows.
    const long offset = std::string(c.zone) == "XYZ-05:30" ? 19800 : c.zone[0] == 'A' ? -10800 : 0;
    // A double near 1.7e9 has steps of about 2.4e-7, so 1e-6 is close to the tightest tolerance
    // that still holds.
    EXPECT_NEAR(wall, static_cast<double>(c.ms) / 1000 + offset, 1e-6) << c.iso;
  }
  double wall = 0;
  for (const char* bad : {"2024-05-01 12:00:00", "2024-13-01T12:00:00.000+00:00",
                          "2024-05-01T12:00:00.000+0000", "yesterday"}) {
    EXPECT_FALSE(ParseIsoTime(bad, &wall)) << bad;
  }
}

// Slot n begins at n times the interval after the start. The expected slot is the elapsed time
// divided by the interval, rounded up, but at least done + 1: 1234 ms at 100 ms gives 13, so
// missed slots are skipped, not caught up. With interval 0 only done + 1 remains.
TEST(WatchPacing, SlotsKeepTheirGrid) {
  struct Case {
    uint64_t done;
    int64_t sinceStartMs;
    int64_t intervalMs;
    uint64_t next;
  } cases[] = {
      {0, 10, 100, 1},                   // on time
      {4, 499, 100, 5},                  // just in time for slot 5
      {4, 500, 100, 5},                  // slot 5 begins now
      {4, 501, 100, 6},                  // overran slot 5: the next whole interval
      {4, 1234, 100, 13}, {7, 5, 0, 8},  // back to back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextSlot(c.done, milliseconds(c.sinceStartMs), milliseconds(c.intervalMs)), c.next)
        << c.done << " " << c.sinceStartMs;
  }
}

TEST(WatchLog, CsvQuotesAndReadsBack) {
  FixedZone zone("UTC0");
  std::vector<WatchItem> items = {Item("a,\"b\"=10 08 00 01 00 00 00 00 00 00"),
                                  Item("text=10 08 00 02 00 00 00 00 00 00")};
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    // The log's life ends with this block, before the file is read; the file itself stays with the
    // test, which rewinds and closes it.
    CsvLog log(file, false, items);
    log.Write(Ok(1, 1714564800000, {Value(4, {0, 7}), Value(9, {'x', ',', 'y'})}));
    log.Write(Failed(2, 1714564801000));
    log.Write(Ok(3, 1714564802000, {Value(4, {}, 0x0A), Value(9, {'=', '1', '+', '1'})}));
    EXPECT_TRUE(log.Good());
  }
  std::rewind(file);
  std::string text;
  // The character is held as an int so that a 0xFF byte is not mistaken for EOF.
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);

  // Five fixed columns come first, then a value and result pair per item, then a line and station
  // pair per item. A quote inside a quoted field is doubled, so a,"b" is written as "a,""b""".
  EXPECT_EQ(text.substr(0, text.find("\r\n")),
            "time,sample,result,code,text,\"a,\"\"b\"\"\",\"a,\"\"b\"\" result\",text,text result,"
            "\"a,\"\"b\"\" line\",\"a,\"\"b\"\" station\",text line,text station");
  std::istringstream in(text);
  CsvReader reader(in);
  std::vector<std::vector<std::string>> rows;
  for (std::vector<std::string> fields; reader.Next(&fields);) rows.push_back(fields);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][5], "a,\"b\"");
  // Thirteen fields: 5 + 2 * 2 + 2 * 2. The last four are empty because these items name no line
  // or station.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2024-05-01T12:00:00.000+00:00", "1", "0", "", "",
                                               "7", "ok", "x,y", "ok", "", "", "", ""}));
  EXPECT_EQ(rows[2][2], "3");
  EXPECT_EQ(rows[2][3], "282");
  EXPECT_EQ(rows[2][4], Failed(2, 0).text);
  EXPECT_EQ(rows[2][5], "");
  EXPECT_EQ(rows[3][6], "return code 0x0A (no such variable)");
  EXPECT_EQ(rows[3][7], "'=1+1");  // not a formula in a spreadsheet

  // The first stream has been read to its end, so the trend reader gets a fresh one over the same
  // text.
  std::istringstream again(text);
  std::string error;
  auto source = OpenTrendSource(again, &error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(source->Names(), (std::vector<std::string>{"a,\"b\"", "text"}));
  TrendRow row;
  ASSERT_TRUE(source->Next(&row, &error)) << error;
  EXPECT_EQ(row.values[0], 7);
  // The text x,y has no numeric value, so a trend sees a gap there although the item was read
  // well.
  EXPECT_TRUE(std::isnan(row.values[1]));
  ASSERT_TRUE(source->Next(&row, &error));
  EXPECT_TRUE(row.failed);
  // Wall seconds include the local offset; they equal the epoch seconds here only because the zone
  // is UTC0.
  EXPECT_DOUBLE_EQ(row.wallSeconds, 1714564801);
  ASSERT_TRUE(source->Next(&row, &error));
  EXPECT_TRUE(std::isnan(row.values[0]));  // the item failed
  // Next returns false both at the end and on a bad row; only an empty error tells that the log
  // simply ended.
  EXPECT_FALSE(source->Next(&row, &error));
  EXPECT_TRUE(error.empty()) << error;
}

// A wrong header must be refused on opening, a wrong row only when it is reached. The rows fail by
// an unreadable time, by missing fields and by a quote that is never closed; the JSON line parses,
// but its time is a number.
TEST(WatchLog, ReadersRefuseWhatWatchDidNotWrite) {
  struct Case {
    const char* text;
    bool opens;  // the header passes; a row fails
  } cases[] = {
      {"a,b,c\r\n", false},
      {"", false},
      {"time,sample,result,code,text,x\r\n", false},  // an item without its result column
      {"time,sample,result,code,text,x,x result\r\nnot a time,1,0,,,1,ok\r\n", true},
      {"time,sample,result,code,text,x,x result\r\n2024-05-01T12:00:00.000+00:00,1,0\r\n", true},
      {"time,sample,result,code,text,x,x result\r\n2024-05-01T12:00:00.000+00:00,1,0,,\"open",
       true},
      {"{\"time\": 5}\n", true},
      {"{broken\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::string error;
    auto source = OpenTrendSource(in, &error);
    EXPECT_EQ(static_cast<bool>(source), c.opens) << c.text;
    if (!source) continue;
    TrendRow row;
    EXPECT_FALSE(source->Next(&row, &error)) << c.text;
    // Without a message a damaged log would look like one that had just ended.
    EXPECT_FALSE(error.empty()) << c.text;
  }
}

TEST(WatchLog, JsonLinesReadBack) {
  std::vector<WatchItem> items = {Item("n=10 08 00 01 00 00 00 00 00 00"),
                                  Item("r=10 08 00 02 00 00 00 00 00 00")};
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    JsonLinesLog log(file, false, items);
    log.Write(Failed(1, 1714564800000));  // the names come from a later line
    // FF FE is -2 as a signed word and 3F C0 00 00 is 1.5; a double holds both exactly, so the
    // check below can compare with plain equality.
    log.Write(Ok(2, 1714564801000, {Value(5, {0xFF, 0xFE}), Value(7, {0x3F, 0xC0, 0, 0})}));
    // One station's job failed, the other's read: the sample failed, the
    // value that was read is kept.
    Sample partly = Failed(3, 1714564802000);
    partly.readings = {Value(5, {0x00, 0x09}), Reading()};
    partly.readings[1].failure = partly.text;
    log.Write(partly);
  }
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  std::istringstream in(text);
  std::string error;
  auto source = OpenTrendSource(in, &error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(source->Names(), (std::vector<std::string>{"n", "r"}));
  TrendRow row;
  ASSERT_TRUE(source->Next(&row, &error)) << error;
  EXPECT_TRUE(row.failed);
  ASSERT_TRUE(source->Next(&row, &error)) << error;
  EXPECT_EQ(row.values, (std::vector<double>{-2, 1.5}));
  ASSERT_TRUE(source->Next(&row, &error)) << error;
  EXPECT_TRUE(row.failed);
  EXPECT_EQ(row.values[0], 9);
  EXPECT_TRUE(std::isnan(row.values[1]));
  // The search starts at size - 2 to step over the final newline, so it finds the one before the
  // last line, and + 1 lands on that line's first character.
  const auto last = nlohmann::json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
  EXPECT_EQ(last["items"][1]["error"], last["text"]);
}

// At 80 and 60 columns a value keeps its identity: names shortened in the
// middle and never two alike, the unit and the stale mark kept; a line's
// failure told once below the table, not on every row.
TEST(WatchTableTest, NarrowTablesKeepWhoIsWhoUnitsStaleMarksAndTellALineOnce) {
  FixedZone zone("UTC0");
  std::vector<WatchItem> items = {
      Item("boiler.outlet.temperature.before.the.mixer=10 08 00 01 00 00 00 00 00 00"),
      Item("boiler.outlet.temperature.after.the.mixer=10 08 00 02 00 00 00 00 00 00"),
      Item("boiler.outlet.pressure.after.the.mixer=10 08 00 03 00 00 00 00 00 00"),
  };
  // All items share one line name; that is what lets the table tell their common failure once.
  for (auto& item : items) {
    item.unit = "degC";
    item.line = "south";
  }
  WatchTable table(items);
  // Good values have to come first: without them the failed sample would leave nothing to mark as
  // stale.
  table.Add(Ok(1, 1000, {Value(5, {0x00, 0x05}), Value(5, {0x01, 0x00}), Value(5, {0x7F, 0xFF})}));
  // The line is pulled: every item fails with the same job failure.
  Sample pulled = Failed(2, 2000);
  for (size_t i = 0; i < 3; ++i) {
    Reading failed;
    failed.failure = "result class 2 (SYSTEM): system code 5: Input/output error";
    pulled.readings.push_back(failed);
  }
  table.Add(pulled);
  WatchStatus status;
  status.samples = 2;
  status.failed = 1;
  status.spanS = 1;
  status.intervalMs = 1000;
  for (const size_t width : {80u, 60u}) {
    const auto lines = table.Render(status, width);
    ASSERT_GE(lines.size(), 6u);
    std::vector<std::string> names;
    for (size_t row = 1; row <= 3; ++row) {
      EXPECT_LE(lines[row].size(), width) << lines[row];
      EXPECT_NE(lines[row].find(" degC (stale)"), std::string::npos) << width << ": " << lines[row];
      EXPECT_EQ(lines[row].find("Input/output"), std::string::npos) << width << ": " << lines[row];
      // Two blanks end the name column, so this cuts out the name as shortened for this width.
      names.push_back(lines[row].substr(0, lines[row].find("  ")));
    }
    EXPECT_NE(names[0], names[1]) << width;
    EXPECT_NE(names[1], names[2]) << width;
    EXPECT_EQ(names[0].rfind("boil", 0), 0u) << names[0];
    EXPECT_NE(names[0].find("mixer"), std::string::npos) << names[0];
    std::string footer;
    for (size_t i = 4; i < lines.size(); ++i) footer += lines[i] + "\n";
    EXPECT_NE(footer.find("line south: result class 2 (SYSTEM)"), std::string::npos) << footer;
    // The check above proves only that the failure is told; counting the occurrences proves it is
    // not repeated per item.
    size_t told = 0;
    for (size_t at = footer.find("line south:"); at != std::string::npos;
         at = footer.find("line south:", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 1u) << footer;
  }
}

// Counting in words: one sample, no rate before a second one, rates with
// sensible figures; a column keeps its width when the value narrows.
TEST(WatchTableTest, CountsRatesAndStableWidths) {
  struct Case {
    uint64_t samples;
    double spanS;
    const char* text;
  } cases[] = {
      {1, 0, "1 sample, 0 failed"},
      {2, 1, "2 samples, 0 failed, 1.00/s"},
      {11, 1.002, "11 samples, 0 failed, 9.98/s"},
      {121, 1, "121 samples, 0 failed, 120/s"},
      {3, 40, "3 samples, 0 failed, 0.05/s"},
      {26, 1, "26 samples, 0 failed, 25.0/s"},
  };
  for (const auto& c : cases) {
    WatchStatus status;
    status.samples = c.samples;
    status.spanS = c.spanS;
    EXPECT_EQ(WatchTable::StatusText(status), c.text);
  }
  FixedZone zone("UTC0");
  WatchTable table(
      {Item("n=10 08 00 01 00 00 00 00 00 00"), Item("m=10 08 00 02 00 00 00 00 00 00")});
  table.Add(Ok(1, 1000, {Value(5, {0x7F, 0xFF}), Value(5, {0x00, 0x01})}));
  // Width 0 means no limit, so nothing is cut. The header shows the column widths: 32767 needs
  // five places, and the later 1 must not pull the columns in, or the table would jitter.
  const std::string wide = table.Render(WatchStatus(), 0)[0];
  table.Add(Ok(2, 2000, {Value(5, {0x00, 0x01}), Value(5, {0x00, 0x01})}));
  EXPECT_EQ(table.Render(WatchStatus(), 0)[0], wide);
}

TEST(WatchTableTest, TracksChangesExtremesAndErrors) {
  FixedZone zone("UTC0");
  WatchTable table(
      {Item("n=10 08 00 01 00 00 00 00 00 00"), Item("t=10 08 00 02 00 00 00 00 00 00")});
  table.Add(Ok(1, 1000, {Value(5, {0x00, 0x05}), Value(9, {'o', 'n'})}));
  table.Add(Ok(2, 2000, {Value(5, {0xFF, 0xFD}), Value(9, {'o', 'n'})}));
  // A failed sample changes neither the extremes nor the change time; it only makes the values
  // stale until the next good read.
  table.Add(Failed(3, 3000));  // the values shown are old ones now
  EXPECT_NE(table.Render(WatchStatus(), 0)[1].find("-3 (stale)"), std::string::npos);
  table.Add(Ok(4, 4000, {Value(5, {0xFF, 0xFD}), Value(9, {}, 0x0A)}));
  WatchStatus status;
  status.samples = 4;
  status.failed = 1;
  status.spanS = 3;
  status.intervalMs = 1000;
  const auto lines = table.Render(status, 0);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ITEM  VALUE       RAW    CHANGED       MIN  MAX  ERROR");
  // The change time stays at 2 s because sample 4 brought -3 again. Item t failed in that sample,
  // so it keeps "on", marked stale, with 1 s, when it was first seen.
  EXPECT_EQ(lines[1], "n     -3          FF FD  00:00:02.000  -3   5");
  EXPECT_EQ(lines[2],
            "t     on (stale)  6F 6E  00:00:01.000  -    -    return code 0x0A (no such variable)");
  // Four samples over 3 s make three gaps, hence 1.00/s.
  EXPECT_EQ(lines[4], "4 samples, 1 failed, 1.00/s (every 1000 ms); line open");
  // The dots count towards the width: seven characters and three dots make ten.
  EXPECT_EQ(table.Render(status, 10)[0], "ITEM  V...");
  const auto summary = table.Summary(status);
  EXPECT_EQ(summary[1], "n: last -3, min -3, max 5");
  // Text has no order to track, so its summary leaves out min and max.
  EXPECT_EQ(summary[2], "t: last on");
}

}  // namespace
}  // namespace kivcli
