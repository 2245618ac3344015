// The parts of watch that take items from several stations and lines, keep a
// line that goes away and fit the terminal, tested without a serial line.
#include <gtest/gtest.h>

#include <kiv/KivErrors.h>

#include <sstream>
#include <streambuf>
#include <thread>

#include "CliTerminal.h"
#include "CliWatchPlan.h"
#include "CliWatchSampler.h"
#include "CliWatchTable.h"

namespace kivcli {
namespace {

// Follows a watch from its item texts to its output. PlanWatch turns the texts, line definitions
// and tags into a list of items and one plan per line, whose stations refer to the items by index.
// A LineSampler works through such a plan over a LineLink, here a scripted one, and its parts are
// merged into one Sample in item order. The table test builds its Sample by hand, and the log test
// reads logged samples back from a stream. The item list must stay in the order that PlanWatch
// gave it, because plans, parts and merged samples share its indices.
const char* const kA = "10 08 00 01 00 00 00 00 00 00";
const char* const kB = "10 08 00 02 00 00 00 00 00 00";

// Builds the Invocation directly, without parsing a command line, so PlanWatch alone decides what
// is refused. Items that name no line or station fall back to port /dev/ttyS0 and station 2.
Invocation WatchOf(std::vector<std::string> items, std::vector<std::string> lines = {}) {
  Invocation inv;
  inv.command = "watch";
  inv.line.port = "/dev/ttyS0";
  inv.line.station = 2;
  inv.items = std::move(items);
  inv.watch.lines = std::move(lines);
  return inv;
}

TEST(WatchPlan, GroupsItemsByLineAndStationInOrder) {
  // After the optional name and the item bytes, '@' chooses where to read: "@3" is station 3 on
  // the default line, "@north:5" is station 5 on a named line, and "@north" keeps the default
  // station.
  const Invocation inv = WatchOf(
      {std::string("a=") + kA, std::string("b=") + kB + "@3", std::string("c=") + kA + "@north:5",
       std::string("d=") + kB, std::string("e=") + kB + "@north"},
      {"north=/dev/ttyUSB1"});
  std::vector<WatchItem> items;
  std::vector<WatchLinePlan> lines;
  std::string error;
  ASSERT_TRUE(PlanWatch(inv, kivtools::TagFile(), &items, &lines, &error)) << error;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].label, "/dev/ttyS0");
  EXPECT_EQ(lines[1].label, "north");
  EXPECT_EQ(lines[1].line.port, "/dev/ttyUSB1");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].line.independent);
    // With several lines, each has its own port slot, equal to its place in the plan, so no two of
    // them use the same slot.
    EXPECT_EQ(lines[i].line.portSlot, static_cast<int>(i));
  }
  ASSERT_EQ(lines[0].stations.size(), 2u);
  EXPECT_EQ(lines[0].stations[0].station, 2);
  // Items a and d both fall to station 2 and share one entry although b stands between them.
  // Stations keep the order in which they first appear, which is why station 5 precedes 2 on the
  // line north.
  EXPECT_EQ(lines[0].stations[0].items, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(lines[0].stations[1].station, 3);
  ASSERT_EQ(lines[1].stations.size(), 2u);
  EXPECT_EQ(lines[1].stations[0].station, 5);
  EXPECT_EQ(lines[1].stations[1].station, 2);  // "@north": the default station
  EXPECT_EQ(items[2].line, "north");
  EXPECT_EQ(*items[2].station, 5);
  EXPECT_EQ(items[3].line, "/dev/ttyS0");

  // One line only: the manager stays shared, as every other command's.
  ASSERT_TRUE(PlanWatch(WatchOf({kA}), kivtools::TagFile(), &items, &lines, &error));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].line.independent);
}

TEST(WatchPlan, RefusesWhatCannotBeRead) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> lines;
    const char* says;
  } cases[] = {
      {{std::string(kA) + "@south:3"}, {}, "no line is named \"south\""},
      {{kA, std::string(kA) + "@x:3"}, {"x=/dev/ttyS0"}, "name the same port /dev/ttyS0"},
      {{std::string(kA) + "@300"}, {}, "STATION 0..126"},
      {{std::string(kA) + "@"}, {}, "after '@'"},
      {{kA}, {"north"}, "NAME=PORT"},
      {{"boiler.temp"}, {}, "neither item bytes (hex) nor a tag"},
  };
  // says is a fragment of the expected message, so a row passes only when it is refused for its
  // own reason and not for some other mistake in its items.
  for (const auto& c : cases) {
    std::vector<WatchItem> items;
    std::vector<WatchLinePlan> lines;
    std::string error;
    EXPECT_FALSE(PlanWatch(WatchOf(c.items, c.lines), kivtools::TagFile(), &items, &lines, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // Two lines with different ports are accepted elsewhere in these tests, so switching on the
  // trace is what makes this plan fail.
  Invocation traced = WatchOf({kA, std::string(kA) + "@north:3"}, {"north=/dev/ttyUSB1"});
  traced.line.trace = true;
  std::vector<WatchItem> items;
  std::vector<WatchLinePlan> lines;
  std::string error;
  EXPECT_FALSE(PlanWatch(traced, kivtools::TagFile(), &items, &lines, &error));
  EXPECT_NE(error.find("--trace"), std::string::npos) << error;
}

TEST(WatchPlan, TagsBringStationLineAndUnit) {
  kivtools::TagFile tags;
  kivtools::FileError failure;
  ASSERT_TRUE(kivtools::TagFile::Parse(R"([[line]]
name = "north"
port = "/dev/ttyUSB7"
[[tag]]
name = "temp"
item = "10 08 00 03 00 00 00 00 00 00"
station = 4
line = "north"
unit = "degC"
)",
                                       "t.toml", &tags, &failure))
      << failure.Text();
  std::vector<WatchItem> items;
  std::vector<WatchLinePlan> lines;
  std::string error;
  // The first item takes station and line from its tag. The second gives the tag a new name and
  // replaces only the station, so it still lies on the line north.
  ASSERT_TRUE(PlanWatch(WatchOf({"temp", "inside=temp@6"}), tags, &items, &lines, &error)) << error;
  // No item uses the default port, and so no plan is made for it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line.port, "/dev/ttyUSB7");
  EXPECT_EQ(*items[0].station, 4);
  EXPECT_EQ(*items[1].station, 6);
  EXPECT_EQ(items[1].name, "inside");
  EXPECT_EQ(ValueColumn(items[0]), "temp [degC]");
}

// A line that answers from a script: per call what Read returns, and whether
// Reopen succeeds.
class FakeLink : public LineLink {
 public:
  // Answers one job at once, checking a lost line before a silent station. A failure leaves
  // readings untouched. On success each item gets two bytes, the station and its place in the job,
  // so {3, 0} tells that station 3 delivered it as its first item.
  Outcome Read(uint8_t station, std::vector<KivVarAdrBlock>& blocks,
               std::vector<Reading>* readings) override {
    // Recorded before the failure checks, so the list also counts jobs that got no answer.
    order.push_back(station);
    Outcome outcome;
    if (gone) {
      outcome.result = kiv::kResultFailed;
      outcome.code = kiv::kErrNotConnected;
      return outcome;
    }
    if (station == silentStation) {
      outcome.result = kiv::kResultFailed;
      outcome.code = 282;
      return outcome;
    }
    readings->clear();
    for (size_t i = 0; i < blocks.size(); ++i) {
      Reading r;
      r.returnCode = 0xFF;
      r.transportSize = 4;
      r.bytes = {station, static_cast<uint8_t>(i)};
      readings->push_back(r);
    }
    return outcome;
  }
  // Counts each attempt, successful or not, and gives a reason only when it fails. It never clears
  // gone; the test decides when the line returns.
  bool Reopen(std::string* why) override {
    ++reopens;
    if (gone) *why = "no such device";
    return !gone;
  }
  void Terminate() override {}

  std::vector<uint8_t> order;
  // The default -1 lies outside the range of a uint8_t, so it matches no station.
  int silentStation = -1;
  bool gone = false;
  int reopens = 0;
};

// Plans three items on one line: 0 and 2 for station 2, and 1 for station 3. The split makes
// reading order differ from item order, so a merge that merely appended the readings would be
// noticed.
WatchLinePlan TwoStations(std::vector<WatchItem>* items) {
  std::vector<WatchLinePlan> lines;
  std::string error;
  EXPECT_TRUE(PlanWatch(WatchOf({kA, std::string(kB) + "@3", std::string(kB) + "@2"}),
                        kivtools::TagFile(), items, &lines, &error))
      << error;
  // at() throws when the plan came out empty, which fails the test cleanly where plain indexing
  // would read past the end.
  return lines.at(0);
}

TEST(WatchSampler, StationsOneAfterAnotherAndAFailureStaysWithItsStation) {
  std::vector<WatchItem> items;
  const WatchLinePlan plan = TwoStations(&items);
  FakeLink link;
  LineSampler sampler(plan, items, &link);
  LinePart part = sampler.Sample();
  EXPECT_EQ(link.order, (std::vector<uint8_t>{2, 3}));
  EXPECT_TRUE(part.outcome.Ok());
  // Merging needs the total number of items, because a part only knows the indices of its own
  // readings and the result has one place for each item.
  Sample sample = MergeParts(1, WallClock::time_point(), items.size(), {part});
  ASSERT_EQ(sample.readings.size(), 3u);
  EXPECT_EQ(sample.readings[1].bytes, (std::vector<uint8_t>{3, 0}));  // station 3's first
  EXPECT_EQ(sample.readings[2].bytes, (std::vector<uint8_t>{2, 1}));  // station 2's second

  link.silentStation = 3;
  part = sampler.Sample();
  EXPECT_FALSE(part.outcome.Ok());
  sample = MergeParts(2, WallClock::time_point(), items.size(), {part});
  ASSERT_EQ(sample.readings.size(), 3u);
  EXPECT_TRUE(sample.readings[0].Ok());
  EXPECT_FALSE(sample.readings[1].Ok());
  EXPECT_NE(sample.readings[1].ErrorText().find("282"), std::string::npos);
  // One failed station marks the whole sample as failed, although the items of station 2 still
  // carry good readings.
  EXPECT_FALSE(sample.outcome.Ok());

  link.silentStation = 2;
  link.order.clear();
  part = sampler.Sample();
  link.silentStation = -1;
  // Both parts cover the same items. The braces evaluate left to right, and silentStation is reset
  // above, so the part with the failure comes first and the complete one second; its readings must
  // fill the gaps.
  sample = MergeParts(3, WallClock::time_point(), items.size(), {part, sampler.Sample()});
  EXPECT_EQ(sample.readings.size(), 3u);  // the second part read them all
  // Only failed parts: no readings, as a failed sample of one job has.
  LinePart failedPart;
  failedPart.outcome.result = kiv::kResultTimeout;
  failedPart.text = "silent";
  sample = MergeParts(4, WallClock::time_point(), 3, {failedPart});
  EXPECT_TRUE(sample.readings.empty());
  EXPECT_EQ(sample.text, "silent");
}

TEST(WatchSampler, ALineThatGoesAwayIsTriedOncePerSampleAndToldOnce) {
  std::vector<WatchItem> items;
  const WatchLinePlan plan = TwoStations(&items);
  FakeLink link;
  LineSampler sampler(plan, items, &link);
  // The link is lost before the first sample, so the sampler learns of it from a Read that returns
  // kErrNotConnected.
  link.gone = true;
  LinePart part = sampler.Sample();
  EXPECT_TRUE(sampler.Away());
  EXPECT_TRUE(part.stale);
  EXPECT_EQ(link.reopens, 1);  // at once, after the job found the line closed
  EXPECT_NE(part.event.find("went away (no such device)"), std::string::npos) << part.event;
  EXPECT_NE(part.text.find("no such device"), std::string::npos);
  // Copied because the loop reuses part. The sample that finds the loss and those taken while the
  // line is away are built differently, and both are merged below.
  const LinePart wentAway = part;
  for (int i = 0; i < 3; ++i) {
    part = sampler.Sample();
    EXPECT_TRUE(part.stale);
    EXPECT_TRUE(part.event.empty());  // told once
    EXPECT_EQ(part.outcome.code, static_cast<uint32_t>(kiv::kErrNotConnected));
  }
  // Beside a line that was read, each item of the lost line (gone, then
  // away) carries why, never a return code it did not get.
  LinePart other;
  // The lost line owns items 0 to 2, so this part takes index 3, and the merge is told to expect
  // four items.
  other.items = {3};
  other.readings.resize(1);
  other.readings[0].returnCode = 0xFF;
  for (const LinePart& lost : {wentAway, part}) {
    const Sample merged = MergeParts(5, WallClock::time_point(), 4, {lost, other});
    ASSERT_EQ(merged.readings.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(merged.readings[i].ErrorText(), lost.text) << i;
    }
    EXPECT_TRUE(merged.readings[3].Ok());
  }
  // One attempt when the loss was found and one in each of the three samples after it.
  EXPECT_EQ(link.reopens, 4);
  const size_t readsWhileAway = link.order.size();
  // The single read was for station 2. Once it found the line closed, station 3 was not asked
  // either.
  EXPECT_EQ(readsWhileAway, 1u);  // no job while the line is away
  link.gone = false;
  // This sample both reopens the line and reads it, so no extra interval is lost after the line
  // returns.
  part = sampler.Sample();
  EXPECT_FALSE(sampler.Away());
  EXPECT_EQ(part.event, "is back");
  EXPECT_TRUE(part.outcome.Ok());
  EXPECT_EQ(part.readings.size(), 3u);
}

// Lines reopened side by side: the notice of one line's open (told on the
// thread that opens it) is not taken as another line's reason.
TEST(WatchSampler, EachLineTakesTheNoticeOfItsOwnOpen) {
  // Notices are kept per thread. This thread's own notice stays in place while the other one keeps
  // and takes its own.
  NoticeKeeper notices;
  notices.Keep("Error COM-Port: Create(): Device or resource busy");
  std::string otherTook;
  std::thread other([&] {
    notices.Keep("Error COM-Port: Create(): No such file or directory");
    otherTook = notices.Take();
    notices.Keep("a line reset's notice, never taken");
  });
  // The join must come before otherTook is read; it makes the other thread's write visible and
  // ends the access to notices.
  other.join();
  EXPECT_EQ(otherTook, "Error COM-Port: Create(): No such file or directory");
  EXPECT_EQ(notices.Take(), "Error COM-Port: Create(): Device or resource busy");
  // Take empties the slot, so a notice is handed out once and cannot explain a later failure.
  EXPECT_EQ(notices.Take(), "");
}

TEST(WatchTerminal, TheTableFitsAndTheErrorKeepsItsCode) {
  std::vector<WatchItem> items;
  std::string error;
  std::vector<WatchLinePlan> lines;
  ASSERT_TRUE(PlanWatch(WatchOf({std::string("boiler.outlet.temperature=") + kA,
                                 std::string("pump.state=") + kB + "@3"}),
                        kivtools::TagFile(), &items, &lines, &error));
  WatchTable table(items);
  Sample sample;
  sample.time = WallClock::time_point(std::chrono::hours(1));
  Reading ok;
  ok.returnCode = 0xFF;
  ok.transportSize = 7;
  ok.bytes = {0x41, 0xBC, 0x49, 0x4C};
  Reading failed;
  failed.failure =
      "result class 1 (FAILED): REQUEST_REPEATS (282, 0x011A): no sending of the request was "
      "acknowledged";
  sample.readings = {ok, failed};
  table.Add(sample);
  WatchStatus status;
  status.samples = 12;
  status.failed = 3;
  status.intervalMs = 1000;
  status.lastFailure = "12:00:01.000: " + failed.failure;
  status.line = "line /dev/ttyS0 away since 12:00:00.000: cannot open /dev/ttyS0: No such file";
  // Row 0 is the heading and row 2 the failed second item, while the footer is collected from row
  // 4 on. Adding an item to this test moves those positions.
  for (const size_t width : {80u, 60u, 40u}) {
    const auto rendered = table.Render(status, width);
    for (const auto& line : rendered) EXPECT_LE(line.size(), width) << width << ": " << line;
    EXPECT_NE(rendered[0].find("ERROR"), std::string::npos) << width << ": " << rendered[0];
    // The full failure text is far wider than the narrow tables, so it has to be shortened in a
    // way that keeps the code.
    EXPECT_NE(rendered[2].find("0x011A"), std::string::npos) << width << ": " << rendered[2];
    // The footer wraps: the whole failure text is there.
    std::string footer;
    for (size_t i = 4; i < rendered.size(); ++i) footer += rendered[i] + " ";
    EXPECT_NE(footer.find("acknowledged"), std::string::npos) << width << ": " << footer;
  }
}

// The three values are looked at in order, and the first that is set decides: "C" in the first
// overrides a UTF-8 third. An empty string counts as unset, which lets "de_DE.utf8" decide in the
// fifth row.
TEST(WatchTerminal, LocaleAndTerm) {
  struct Case {
    const char *all, *ctype, *lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, "en_US.UTF-8", true}, {"C", nullptr, "en_US.UTF-8", false},
      {"", "de_DE.utf8", "C", true},           {nullptr, nullptr, "POSIX", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocaleIsUtf8(c.all, c.ctype, c.lang), c.utf8) << (c.lang ? c.lang : "-");
  }
  EXPECT_STREQ(Ellipsis(false), "...");
  EXPECT_TRUE(TerminalIsDumb("dumb"));
  // A null pointer, as getenv returns for an unset variable, is treated like a dumb terminal.
  EXPECT_TRUE(TerminalIsDumb(nullptr));
  EXPECT_FALSE(TerminalIsDumb("xterm-256color"));
  // The dots count towards the width. Of the 20 columns 17 remain for text, and the seventeenth is
  // a space that is dropped before the dots, so the result has 19.
  EXPECT_EQ(FitText("return code 0x0A (no such variable)", 20), "return code 0x0A...");
}

// A stream that cannot seek, as a pipe or a FIFO.
class PipeBuffer : public std::streambuf {
 public:
  // Points the read area straight at the stored text. No seek function is overridden, so the
  // defaults of std::streambuf make every seek fail, and reading past the text gives end of file.
  explicit PipeBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 private:
  // Owns the characters that the read pointers refer to, so it must not change after construction.
  std::string text_;
};

TEST(WatchLog, JsonLinesFromAPipeWithBlankLinesFirst) {
  // The first sample has no items, so names and units can only come from the second one. The
  // source has to read ahead for them and still deliver the first sample afterwards, without
  // seeking back.
  const std::string text =
      "\n  \n{\"time\":\"2024-05-01T12:00:00.000+00:00\",\"sample\":1,\"ok\":false}\n"
      "\n{\"time\":\"2024-05-01T12:00:01.000+00:00\",\"sample\":2,\"ok\":true,\"items\":"
      "[{\"name\":\"t\",\"unit\":\"degC\",\"value\":21.5,\"returnCode\":255}]}\n";
  PipeBuffer buffer(text);
  std::istream in(&buffer);
  std::string error;
  auto source = OpenTrendSource(in, &error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(source->Names(), std::vector<std::string>{"t"});
  EXPECT_EQ(source->Units(), std::vector<std::string>{"degC"});
  TrendRow row;
  ASSERT_TRUE(source->Next(&row, &error)) << error;
  EXPECT_TRUE(row.failed);
  ASSERT_TRUE(source->Next(&row, &error)) << error;
  EXPECT_EQ(row.values, std::vector<double>{21.5});
  // Next returns false both at the end and on an error; the empty error text is what marks a
  // regular end.
  EXPECT_FALSE(source->Next(&row, &error));
  EXPECT_TRUE(error.empty()) << error;
}

}  // namespace
}  // namespace kivcli
