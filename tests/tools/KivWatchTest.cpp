// kiv watch and kiv plot end to end: rows at the interval asked whose values
// follow the simulator's functions, read back by Python's csv and json
// modules; a station that stays silent for some samples; the line going away
// and coming back; plots of recorded logs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "CliLog.h"
#include "Station.h"
#include "ToolProcess.h"

namespace {

using kivtest::RunTool;
using kivtest::ToolProcess;
using kivtest::ToolResult;
using nlohmann::json;

// Drives the built kiv program as a child process and judges it by its exit status, its two output
// streams and the files it leaves. Each test writes its inputs or sets up simulated stations,
// builds a command line with Kiv, and either runs it to the end with RunTool or steers it while it
// runs through ToolProcess. The watch tests have logs parsed outside the program or match the raw
// text; the plot tests feed it hand-written logs, so they need no station. Paths from TempPath are
// shared by name within one process, so tests must choose distinct names.
constexpr double kPi = 3.14159265358979323846;

// Puts the program's path first because ToolProcess hands element 0 to execv, which searches no
// PATH. No shell is involved, so an argument with spaces, such as an address, arrives as one
// piece.
std::vector<std::string> Kiv(std::vector<std::string> args) {
  std::vector<std::string> all = {KIV_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kivwatch-" + std::to_string(getpid()) + "-" + name;
}

// Binary mode keeps bytes as they are, which the PNG checks need. A file that cannot be opened
// reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Describe(const ToolResult& r) {
  return "exit " + std::to_string(r.exitStatus) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The CSV log through Python's csv module and the JSON lines through its json
// module, handed back as one JSON document {"csv": [row dicts], "jsonl": [...]}.
json ReadWithPython(const std::string& csvPath, const std::string& jsonlPath) {
  // The newline='' argument leaves the line ends to the csv module, and strict=True turns
  // malformed quoting into an error instead of a lenient guess. An empty second path skips the
  // JSON part. DictReader returns every field as text, so tests compare CSV values with strings
  // and JSON values with numbers.
  const char* script =
      "import csv, json, sys\n"
      "with open(sys.argv[1], newline='') as f:\n"
      "    rows = list(csv.DictReader(f, strict=True))\n"
      "lines = []\n"
      "if sys.argv[2]:\n"
      "    with open(sys.argv[2]) as f:\n"
      "        lines = [json.loads(l) for l in f]\n"
      "print(json.dumps({'csv': rows, 'jsonl': lines}))\n";
  const ToolResult r = RunTool({"/usr/bin/python3", "-c", script, csvPath, jsonlPath});
  EXPECT_EQ(r.exitStatus, 0) << Describe(r);
  // With exceptions switched off, unparsable output gives a discarded value rather than a throw,
  // which is_object() then reports as false.
  return json::parse(r.out, nullptr, false);
}

// Tests use only differences between these values. A timestamp that does not parse is recorded as
// a failure at this point.
double WallSeconds(const json& row) {
  double seconds = 0;
  EXPECT_TRUE(kivcli::ParseIsoTime(row["time"].get<std::string>(), &seconds)) << row;
  return seconds;
}

// These addresses must stay in step with the keys in the variables file below and with the byte
// lists given to SetVarFunction: "10 08 00 03 ..." here is 10080003... there.
const char* const kMs = "10 08 00 03 00 00 00 00 00 00";
const char* const kRamp = "10 08 00 04 00 00 00 00 00 00";
const char* const kSine = "10 08 00 05 00 00 00 00 00 00";

TEST(KivWatch, RowsAtTheIntervalFollowTheStationsFunctions) {
  const std::string vars = TempPath("vars.txt");
  const std::string csv = TempPath("log.csv");
  const std::string jsonl = TempPath("log.jsonl");
  WriteText(vars,
            "10080003000000000000 counter(0,1,1)/4   # the station's milliseconds\n"
            "10080004000000000000 ramp(0,1000,1)     # a sawtooth of one second\n"
            "10080005000000000000 sine(0,1000,1) 5   # signed\n");
  // Forty samples at 50 ms span 39 * 50 = 1950 ms, nearly two periods of the ramp and the sine, so
  // the ramp's jump back to 0 falls within the run.
  const int interval = 50, count = 40;
  const ToolResult r =
      RunTool(Kiv({"--sim-vars", vars, "watch", "--interval", std::to_string(interval), "--count",
                   std::to_string(count), "--csv", csv, "--jsonl", jsonl, std::string("ms=") + kMs,
                   std::string("ramp=") + kRamp, std::string("sine=") + kSine}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  EXPECT_NE(r.err.find("40 samples, 0 failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("broken rule"), std::string::npos) << r.err;

  const json logs = ReadWithPython(csv, jsonl);
  ASSERT_TRUE(logs.is_object());
  const json& rows = logs["csv"];
  const json& lines = logs["jsonl"];
  ASSERT_EQ(rows.size(), static_cast<size_t>(count));
  ASSERT_EQ(lines.size(), static_cast<size_t>(count));

  std::vector<double> times, ms;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    // Has to be an ASSERT: a failed row leaves its value columns empty, and std::stod below throws
    // on empty text.
    ASSERT_EQ(row["result"], "0") << row;
    EXPECT_EQ(row["sample"], std::to_string(i + 1));
    EXPECT_EQ(row["ms result"], "ok");
    times.push_back(WallSeconds(row));
    const double t = std::stod(row["ms"].get<std::string>());
    const double ramp = std::stod(row["ramp"].get<std::string>());
    const double sine = std::stod(row["sine"].get<std::string>());
    ms.push_back(t);
    // The items of one sample are read at one instant; the counter tells it.
    const double rampWanted = std::fmod(t, 1000.0);
    // The distance is taken around the sawtooth's wrap. With a wanted value of 999 and a ramp
    // already back at 0, rampOff is 999, and min(999, 1000 - 999) gives 1, which passes.
    const double rampOff = std::fabs(ramp - rampWanted);
    EXPECT_LE(std::min(rampOff, 1000 - rampOff), 2) << "ramp at " << t << ": " << ramp;
    // At its steepest the sine changes by 2 * pi * 1000 / 1000, about 6.3 per millisecond, so a
    // tolerance of 8 allows little more than one millisecond between the two readings.
    EXPECT_NEAR(sine, 1000 * std::sin(2 * kPi * t / 1000), 8) << "sine at " << t;
    // The JSON line tells the same sample, its numbers as numbers.
    EXPECT_EQ(lines[i]["sample"], i + 1);
    // Items are looked up by position, which follows the order on the command line: ms, ramp,
    // sine.
    EXPECT_EQ(lines[i]["items"][0]["value"], t);
    EXPECT_EQ(lines[i]["items"][2]["value"], sine);
    EXPECT_EQ(lines[i]["items"][1]["name"], "ramp");
  }
  // Sample starts keep to a grid of the interval: no step drifts from it,
  // however late one sample was woken. The station's clock moves with the
  // rows' timestamps.
  for (size_t i = 1; i < times.size(); ++i) {
    // Measured from the first sample, not from the neighbour, so small delays add up and show: one
    // extra millisecond per step would put sample 40 at 1989 ms instead of 1950, outside the 30 ms
    // allowed.
    EXPECT_NEAR((times[i] - times[0]) * 1000, static_cast<double>(i) * interval, 30)
        << "sample " << i + 1;
  }
  EXPECT_NEAR(ms.back() - ms.front(), (times.back() - times.front()) * 1000, 30);
  for (const auto& path : {vars, csv, jsonl}) std::remove(path.c_str());
}

TEST(KivWatch, SilentSamplesAreFailedRowsAndWatchingGoesOn) {
  kivsim::Station station;
  const std::string device = station.OpenPty();
  ASSERT_FALSE(device.empty());
  // The two bytes are high byte first: 0x00 0x2A is the 42 expected in the good rows.
  station.SetVar({0x10, 0x08, 0, 1, 0, 0, 0, 0, 0, 0}, {0x00, 0x2A});
  station.SetVarFunction({0x10, 0x08, 0, 3, 0, 0, 0, 0, 0, 0}, "counter(0,1,1)/4");
  // Samples 4 to 6 get no acknowledgement, however often they are sent.
  kivsim::Fault silent = kivsim::Fault::NoAck(100, 4);
  silent.requests = 3;
  station.AddFault(silent);
  station.Start();

  const std::string csv = TempPath("silent.csv");
  // The short acknowledgement timeout and the single repeat let a silent sample fail quickly
  // compared with the 150 ms interval. Neither item is given a name, so the address text itself
  // becomes the column heading looked up below.
  const ToolResult r = RunTool(Kiv({"--port", device, "--timing", "ackTimeout=40", "--timing",
                                    "maxRequestRepeats=1", "watch", "--interval", "150", "--count",
                                    "9", "--csv", csv, "10 08 00 01 00 00 00 00 00 00", kMs}));
  station.Stop();
  // Failed samples do not make the run a failure: the exit status stays 0 although three of the
  // nine rows failed.
  EXPECT_EQ(r.exitStatus, 0) << Describe(r);
  EXPECT_TRUE(station.Violations().empty()) << station.Violations()[0].rule;
  const json rows = ReadWithPython(csv, "")["csv"];
  ASSERT_EQ(rows.size(), 9u) << ReadText(csv);
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    // Indices count from 0 and samples from 1, so 3 to 5 here are samples 4 to 6.
    const bool silentSample = i >= 3 && i <= 5;
    if (silentSample) {
      EXPECT_NE(row["result"], "0") << row;
      EXPECT_FALSE(row["code"].get<std::string>().empty()) << row;
      EXPECT_NE(row["text"].get<std::string>().find("result class"), std::string::npos) << row;
      EXPECT_EQ(row["10 08 00 01 00 00 00 00 00 00"], "") << row;
    } else {
      EXPECT_EQ(row["result"], "0") << row;
      EXPECT_EQ(row["10 08 00 01 00 00 00 00 00 00"], "42") << row;
    }
  }
  EXPECT_NE(r.err.find("9 samples, 3 failed"), std::string::npos) << r.err;
  std::remove(csv.c_str());
}

// A symbolic link the tool opens, pointed at one station's line after another.
void PointLink(const std::string& link, const std::string& target) {
  // The new link is made under another name and then renamed over the old one, because symlink
  // refuses an existing name while rename replaces it in one step. The tool therefore finds either
  // the old target or the new one, never a gap. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  const std::string fresh = link + ".new";
  std::remove(fresh.c_str());
  ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
  ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
}

// Moves on by one character after each hit, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(KivWatch, TheLineGoingAwayIsToldOnceAndWatchingResumes) {
  const std::string link = TempPath("line");
  const kivsim::Bytes counter = {0x10, 0x08, 0, 3, 0, 0, 0, 0, 0, 0};
  // Held by pointer so that the station can be destroyed in the middle of the test.
  auto first = std::make_unique<kivsim::Station>();
  const std::string firstDevice = first->OpenPty();
  ASSERT_FALSE(firstDevice.empty());
  first->SetVarFunction(counter, "counter(0,1,1)/4");
  first->Start();
  PointLink(link, firstDevice);

  ToolProcess tool(Kiv({"--port", link, "--timing", "ackTimeout=100", "watch", "--interval", "50",
                        "--duration", "60", kMs}));
  // Must hold before the kill further down, which negates this id to address the process group.
  ASSERT_GT(tool.Pid(), 0);
  // Rows of the CSV on standard output, less the header.
  auto rows = [](const ToolResult& r) {
    // A row counts once its line end has arrived: four line ends are the header and three rows.
    // The check for zero keeps the unsigned subtraction from wrapping before the header is there.
    const size_t lines = Count(r.out, "\r\n");
    return lines > 0 ? lines - 1 : 0;
  };
  // The condition sees all output since the start, not just the newest piece, so later waits
  // compare against row counts saved earlier.
  ASSERT_TRUE(tool.ReadUntil([&](const ToolResult& r) { return rows(r) >= 3; }, 20000))
      << Describe(tool.Result());

  // The link goes first: the pseudo-terminal's number is free for another
  // test's station once the first station is gone.
  PointLink(link, TempPath("no-line"));
  first.reset();
  ASSERT_TRUE(tool.ReadUntil(
      [](const ToolResult& r) { return r.err.find("the line went away") != std::string::npos; },
      20000))
      << Describe(tool.Result());
  // A few intervals without a line: a failed row for each, no more messages.
  const size_t rowsAtLoss = rows(tool.Result());
  ASSERT_TRUE(tool.ReadUntil([&](const ToolResult& r) { return rows(r) >= rowsAtLoss + 3; }, 20000))
      << Describe(tool.Result());
  // Cuts out the last row. The final line end starts at size - 2, so searching back from size - 3
  // finds the one before it, and the piece runs from there to the end.
  const std::string away =
      tool.Result().out.substr(tool.Result().out.rfind("\r\n", tool.Result().out.size() - 3));
  EXPECT_NE(away.find(",1,1283,"), std::string::npos) << away;  // result 1, NOT_CONNECTED
  EXPECT_NE(away.find("is away"), std::string::npos) << away;
  const size_t rowsWhileAway = rows(tool.Result());

  kivsim::Station::Options options;
  options.freshMaster = false;  // the master has run before
  kivsim::Station second(options);
  const std::string secondDevice = second.OpenPty();
  ASSERT_FALSE(secondDevice.empty());
  second.SetVarFunction(counter, "counter(0,1,1)/4");
  second.Start();
  // The link moves only after the second station has started, so the tool cannot open a line that
  // nobody answers yet.
  PointLink(link, secondDevice);
  ASSERT_TRUE(tool.ReadUntil(
      [&](const ToolResult& r) {
        return r.err.find("the line is back") != std::string::npos && rows(r) >= rowsWhileAway + 3;
      },
      20000))
      << Describe(tool.Result());
  // The negative id signals the child's whole group, which ToolProcess made separate from the
  // test's own. The tool has to handle SIGINT and exit normally: dying from it would be reported
  // as 128 + 2 = 130, not 0.
  ASSERT_EQ(kill(-tool.Pid(), SIGINT), 0);
  const ToolResult& r = tool.Wait(20000);
  second.Stop();
  EXPECT_EQ(r.exitStatus, 0) << Describe(r);
  EXPECT_EQ(Count(r.err, "the line went away"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "the line is back"), 1u) << r.err;
  // The reason comes from opening the link while it points at a path that does not exist.
  EXPECT_NE(r.err.find("(cannot open " + link + ": No such file or directory)"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Error COM-Port"), std::string::npos) << r.err;  // the library's notice
  EXPECT_NE(r.err.find("watched "), std::string::npos) << "no summary:\n" << r.err;
  EXPECT_TRUE(second.Violations().empty());
  std::remove(link.c_str());
}

// A log as watch writes it: two items, one sample failed, one item's value missing.
const char* const kRecordedCsv =
    "time,sample,result,code,text,speed,speed result,\"level, %\",\"level, % result\"\r\n"
    "2024-05-01T12:00:00.000+02:00,1,0,,,10,ok,1.5,ok\r\n"
    "2024-05-01T12:00:01.000+02:00,2,0,,,12,ok,1.75,ok\r\n"
    "2024-05-01T12:00:02.000+02:00,3,3,282,\"result class 3, no answer\",,,,\r\n"
    "2024-05-01T12:00:03.000+02:00,4,0,,,15,ok,,return code 0x0A\r\n"
    "2024-05-01T12:00:04.000+02:00,5,0,,,11,ok,2.25,ok\r\n";

// Each byte is cast to unsigned first, since a plain char of 0x80 or more could be negative and
// fill the upper bits. The bytes 00 00 03 E8 give 1000. The caller must make sure that four bytes
// exist from `at` on.
uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

TEST(KivPlot, DrawsRecordedLogsAsImages) {
  const std::string csv = TempPath("recorded.csv");
  const std::string jsonl = TempPath("recorded.jsonl");
  WriteText(csv, kRecordedCsv);
  WriteText(jsonl,
            "{\"time\":\"2024-05-01T12:00:00.000+02:00\",\"sample\":1,\"ok\":true,\"items\":"
            "[{\"name\":\"speed\",\"value\":10,\"returnCode\":255}]}\n"
            "{\"time\":\"2024-05-01T12:00:01.000+02:00\",\"sample\":2,\"ok\":false}\n"
            "{\"time\":\"2024-05-01T12:00:02.000+02:00\",\"sample\":3,\"ok\":true,\"items\":"
            "[{\"name\":\"speed\",\"value\":14,\"returnCode\":255}]}\n");
  const std::string png = TempPath("trend.png");
  const std::string svg = TempPath("trend.svg");
  const std::string fromJson = TempPath("json.svg");

  ToolResult r = RunTool(Kiv({"plot", csv, "--out", png}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  // Sample 4 lacks only one item's value and does not count as failed; sample 3 does. The quoted
  // heading "level, %" contains a comma and must still be read as one item.
  EXPECT_NE(r.out.find("plotted 5 samples (1 failed) of 2 items"), std::string::npos) << r.out;
  const std::string image = ReadText(png);
  ASSERT_GT(image.size(), 24u);
  // The length is given explicitly to compare exactly the eight signature bytes. Four bytes of
  // chunk length follow, then the IHDR name at 12, the width at 16 and the height at 20.
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(image.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(image, 16), 1000u);  // width
  EXPECT_EQ(BigEndian32(image, 20), 560u);   // height

  r = RunTool(Kiv({"plot", csv, "--out", svg}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  const std::string drawing = ReadText(svg);
  EXPECT_NE(drawing.find("<svg"), std::string::npos);
  EXPECT_NE(drawing.find("width=\"1000\""), std::string::npos) << drawing.substr(0, 400);
  // The legend names the items and the failed samples; the axis shows the
  // local time the log was written in.
  for (const char* text : {"speed", "level, %", "failed sample", "12:00:02"}) {
    EXPECT_NE(drawing.find(text), std::string::npos) << text;
  }

  r = RunTool(Kiv({"plot", jsonl, "--out", fromJson}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  EXPECT_NE(ReadText(fromJson).find("<svg"), std::string::npos);

  // What cannot be drawn.
  const std::string garbage = TempPath("garbage.csv");
  WriteText(garbage, "a,b\r\n1,2\r\n");
  // Each kind of refusal has its own exit status: 64 for a command line that cannot be used, 1 for
  // a readable file that is no watch log, 2 for a file that cannot be read.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"plot", csv, "--out", TempPath("trend.pdf")}, 64, ".svg or .png"},
      {{"plot", garbage, "--out", svg}, 1, "not a log of kiv watch"},
      {{"plot", TempPath("missing.csv"), "--out", svg}, 2, "cannot read"},
  };
  for (const auto& c : cases) {
    const ToolResult failed = RunTool(Kiv(c.args));
    EXPECT_EQ(failed.exitStatus, c.status) << c.args[1] << "\n" << Describe(failed);
    EXPECT_NE(failed.err.find(c.err), std::string::npos) << Describe(failed);
  }
  for (const auto& path : {csv, jsonl, png, svg, fromJson, garbage}) std::remove(path.c_str());
}

TEST(KivPlot, PanelsPerUnitWithTitleWindowAndSize) {
  const std::string csv = TempPath("units.csv");
  WriteText(csv,
            "time,sample,result,code,text,flow [l/h],flow result,temp [degC],temp result,"
            "level,level result\r\n"
            "2024-05-01T12:00:00.000+02:00,1,0,,,0,ok,15,ok,1,ok\r\n"
            "2024-05-01T12:00:05.000+02:00,2,0,,,500,ok,25,ok,2,ok\r\n"
            "2024-05-01T12:00:10.000+02:00,3,0,,,1000,ok,20,ok,3,ok\r\n"
            "2024-05-01T12:00:15.000+02:00,4,0,,,100,ok,18,ok,4,ok\r\n");
  const std::string svg = TempPath("units.svg");
  const std::string png = TempPath("units.png");
  ToolResult r = RunTool(Kiv({"plot", csv, "--out", svg, "--title", "boiler house"}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  // The bracketed part of a heading is the unit. Here l/h, degC and an item without a unit make
  // three panels.
  EXPECT_NE(r.out.find("of 3 items in 3 panels"), std::string::npos) << r.out;
  const std::string drawing = ReadText(svg);
  // No sample was taken at 12:00:14, so that text can only come from the time axis.
  for (const char* text : {"boiler house", "l/h", "degC", "local time, 2024-05-01", "12:00:14",
                           "flow [l/h]", "temp [degC]"}) {
    EXPECT_NE(drawing.find(text), std::string::npos) << text;
  }
  // Items are chosen by name without their unit. A bare time of day and a full timestamp are both
  // accepted as limits, and both limits are inclusive: the samples at 12:00:05 and 12:00:10
  // remain, which makes two.
  r = RunTool(Kiv({"plot", csv, "--out", png, "--items", "temp,level", "--from", "12:00:05", "--to",
                   "2024-05-01T12:00:10.000+02:00", "--width", "640", "--height", "400"}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  EXPECT_NE(r.out.find("plotted 2 samples (0 failed) of 2 items in 2 panels"), std::string::npos)
      << r.out;
  const std::string image = ReadText(png);
  ASSERT_GT(image.size(), 24u);
  EXPECT_EQ(BigEndian32(image, 16), 640u);
  EXPECT_EQ(BigEndian32(image, 20), 400u);
  // An unknown item, an unreadable time and a window that ends before it starts all count as usage
  // errors, although the log itself is fine.
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"--items", "pressure"},
                                             {"--from", "noon"},
                                             {"--from", "12:00:10", "--to", "12:00:05"}}) {
    std::vector<std::string> args = {"plot", csv, "--out", svg};
    args.insert(args.end(), bad.begin(), bad.end());
    const ToolResult failed = RunTool(Kiv(args));
    EXPECT_EQ(failed.exitStatus, 64) << bad[0] << "\n" << Describe(failed);
  }
  for (const auto& path : {csv, svg, png}) std::remove(path.c_str());
}

}  // namespace
