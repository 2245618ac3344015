// Values in plain terms end to end: typed writes and decoded reads, items the
// station lacks as failures with their own exit status, the tag file in
// read, write and watch, and watch over two lines of two kivsim processes
// (one of them a multi-drop line with two stations).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "Station.h"
#include "ToolProcess.h"

#include <poll.h>
#include <sys/wait.h>

namespace {

using kivtest::RunTool;
using kivtest::ToolProcess;
using kivtest::ToolResult;

// The two timing settings go in front of the caller's arguments, so a test lists its own options
// and command as they would follow the program name. Options a case adds itself, such as another
// --timing, come after these.
std::vector<std::string> Kiv(std::vector<std::string> args) {
  std::vector<std::string> all = {KIV_TOOL_PATH, "--timing", "pollInterval=2", "--timing",
                                  "idleSleep=5"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The process id keeps test programs that run side by side out of each other's files. Within one
// process the same name gives the same path, so the tests use different names.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kivvalues-" + std::to_string(getpid()) + "-" + name;
}

std::string Describe(const ToolResult& r) {
  return "exit " + std::to_string(r.exitStatus) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The temporary stream is closed at the end of the statement, so the whole text is on disk before
// a tool process starts to read it. An existing file is overwritten, which one test uses to
// replace its tag file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

const std::string kX = "10 08 00 07 00 00 00 00 00 00";  // written by the test first
// No test writes this item or gives the station a value for it, so a read of it has to come back
// with return code 0x0A.
const std::string kMissing = "10 08 00 09 00 00 00 00 00 00";

// One simulated station serves the whole table, and every row starts a new tool process. What a
// write leaves in the station is therefore what the next read of kX prints.
TEST(KivValues, TypedWritesDecodedReadsAndFailedItems) {
  kivsim::Station station;
  const std::string device = station.OpenPty();
  ASSERT_FALSE(device.empty());
  // The same ten bytes as `refusing` below. With 0x07 set for this item the last row's write
  // reaches the station and is turned down there, unlike the rows that end with 64 over a mistake
  // in the arguments.
  station.SetItemReturnCode({0x10, 0x08, 0, 0x0B, 0, 0, 0, 0, 0, 0}, 0x07);
  station.Start();
  const std::string refusing = "10 08 00 0B 00 00 00 00 00 00";
  // The order of the rows matters: each read of kX alone shows the value of the write before it.
  // The raw bytes prove the encoding: 21.5 is 41 AC 00 00 as a 32-bit float, -3 is FF FD as a
  // 16-bit two's complement, and ON is 4F 4E in ASCII. The length counts bytes for transport sizes
  // 5 and 7, but bits for 4, so the four bytes of uint32:7 show length 32.
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string out, err;  // parts of standard output and error
  } cases[] = {
      {{"write", kX, "real:21.5"}, 0, "station answered 0xFF (ok)", ""},
      {{"read", kX}, 0, ": 21.5  (raw 41 AC 00 00, transport size 7, length 4)", ""},
      {{"write", kX, "--int", "-3"}, 0, "(ok)", ""},
      {{"read", kX}, 0, ": -3  (raw FF FD, transport size 5, length 2)", ""},
      {{"write", kX, "--real", "2.5", "--hex", "9/4F4E"}, 64, "", "one ITEM per typed value"},
      {{"write", kX, "uint32:7"}, 0, "", ""},
      {{"read", kX}, 0, ": 7  (raw 00 00 00 07, transport size 4, length 32)", ""},
      {{"write", kX, "text:ON"}, 0, "", ""},
      {{"read", kX}, 0, ": ON  (raw 4F 4E", ""},
      {{"write", kX, "42"}, 64, "", "has no type: write it as TYPE:VALUE, e.g. real:21.5"},
      {{"write", kX, "int8:300"},
       64,
       "",
       "is not a whole number that fits int8; write it as int8:-42"},
      {{"write", kX, "--bit", "2"}, 64, "", "is no bit; write it as bit:1"},
      {{"read", kX, kMissing},
       9,
       ": return code 0x0A (no such variable)",
       "kiv: read: 1 of 2 items failed: " + kMissing + ": return code 0x0A (no such variable)"},
      {{"write", refusing, "bit:1"}, 9, "station answered 0x07", "kiv: write: 1 of 1 item failed"},
  };
  for (const auto& c : cases) {
    // The port is a global option and has to stand before the command, which is the first word of
    // each row here.
    std::vector<std::string> args = {"--port", device};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunTool(Kiv(args));
    // The command and its last argument label a failure, because the loop reports every row from
    // the same source lines.
    const std::string what = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.exitStatus, c.exitStatus) << what << "\n" << Describe(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << Describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << Describe(r);
  }
  // The same as JSON: the decoded value beside the raw bytes, the code in words.
  const ToolResult r = RunTool(Kiv({"--port", device, "--json", "read", kMissing}));
  // A single failed item gives the whole run status 9, and the JSON repeats that number as
  // error.code.
  EXPECT_EQ(r.exitStatus, 9) << Describe(r);
  // parse throws when standard output is anything but one JSON document, so a stray message
  // printed there fails the test too.
  const auto json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json["values"][0]["returnCodeText"], "no such variable");
  EXPECT_EQ(json["values"][0]["ok"], false);
  EXPECT_EQ(json["error"]["code"], 9);
  station.Stop();
  EXPECT_TRUE(station.Violations().empty());
}

// The tag file turns a name into item bytes, type, unit and scale. The rows share one station, so
// the 22.5 written in the second row is what the later read, the CSV log and the JSON line show.
TEST(KivValues, TagsNameItemsForReadWriteAndWatch) {
  kivsim::Station station;
  const std::string device = station.OpenPty();
  ASSERT_FALSE(device.empty());
  // With the tag's scale of 0.1 the raw 215 (00 D7) reads as 21.5. The other way round, writing
  // 22.5 has to store 225, which is 00 E1.
  station.SetVar({0x10, 0x08, 0, 0x03, 0, 0, 0, 0, 0, 0}, {0x00, 0xD7}, 5);  // 215
  station.Start();
  const std::string tags = TempPath("tags.toml");
  // The pump tag leaves out `writable`, and that alone makes the write to it fail with 64: a tag
  // is read-only until the file says otherwise.
  WriteText(tags, R"([[tag]]
name = "boiler.temp"
item = "10 08 00 03 00 00 00 00 00 00"
type = "int16"
unit = "degC"
scale = 0.1
writable = true

[[tag]]
name = "pump"
item = "10 08 00 04 00 00 00 00 00 00"
type = "bit"
)");
  const std::string broken = TempPath("broken.toml");
  WriteText(broken, "[[tag]]\nname = \"a\"\nitem = \"10 08 00\"\n");
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string out, err;
  } cases[] = {
      {{"--tags", tags, "read", "boiler.temp"}, 0, "boiler.temp: 21.5 degC  (raw 00 D7", ""},
      {{"--tags", tags, "write", "boiler.temp", "22.5"},
       0,
       "boiler.temp: station answered 0xFF",
       ""},
      {{"--tags", tags, "read", "boiler.temp"}, 0, "boiler.temp: 22.5 degC  (raw 00 E1", ""},
      {{"--tags", tags, "write", "pump", "1"}, 64, "", "the tag pump is not writable"},
      {{"--tags", tags, "read", "boiler.tmep"},
       64,
       "",
       "\"boiler.tmep\" is neither item bytes (hex) nor a tag of " + tags},
      {{"--tags", broken, "read", "a"},
       64,
       "",
       "tag file " + broken + ":3:8: tag[1].item: address length 8 but 1 address bytes"},
      {{"--tags", TempPath("none.toml"), "read", "a"}, 64, "", "none.toml: cannot be read"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", device};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunTool(Kiv(args));
    // Every row starts with --tags and a path, so the third argument is the command.
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.args[2] << "\n" << Describe(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << Describe(r);
  }
  // The unit and the name reach the log's header; the JSON lines carry them.
  ToolResult r = RunTool(Kiv({"--port", device, "--tags", tags, "watch", "--count", "2",
                              "--interval", "10", "--csv", "-", "boiler.temp"}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  // rfind with position 0 tests for a prefix: the header must be the very first output. Rows end
  // in \r\n, and each item takes four columns: value, result, line and station.
  EXPECT_EQ(r.out.rfind("time,sample,result,code,text,boiler.temp [degC],boiler.temp result,"
                        "boiler.temp line,boiler.temp station\r\n",
                        0),
            0u)
      << r.out;
  // No line was named, so the line column holds the device path itself. Station 2 appears without
  // being asked for, as it is the tool's default address.
  EXPECT_NE(r.out.find(",22.5,ok," + device + ",2\r\n"), std::string::npos) << r.out;
  r = RunTool(Kiv(
      {"--port", device, "--tags", tags, "watch", "--count", "1", "--jsonl", "-", "boiler.temp"}));
  // JSON lines hold one document per line, so the text is cut at the first newline before it is
  // parsed.
  const auto row = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(row["items"][0]["unit"], "degC");
  EXPECT_EQ(row["items"][0]["value"], 22.5);
  EXPECT_EQ(row["items"][0]["station"], 2);
  station.Stop();
  std::remove(tags.c_str());
  std::remove(broken.c_str());
}

// A value of another type than its tag's is refused with the tag's type and
// an example, unless --force; a tag's min and max bound what a write sends.
TEST(KivValues, WritesKeepToTheTagsTypeAndRange) {
  kivsim::Station station;
  const std::string device = station.OpenPty();
  ASSERT_FALSE(device.empty());
  station.Start();
  const std::string tags = TempPath("typed.toml");
  // The range belongs to setpoint alone, and count is unbounded. Their different types, real32 and
  // int32, show that a short form such as int: is resolved by the tag and not by a fixed width.
  WriteText(tags, R"([[tag]]
name = "setpoint"
item = "10 08 00 07 00 00 00 00 00 00"
type = "real32"
min = 0
max = 120.5
writable = true

[[tag]]
name = "count"
item = "10 08 00 08 00 00 00 00 00 00"
type = "int32"
writable = true
)");
  // Both ends of the range count as inside: 120.5 is sent and 121 is refused. --force lifts the
  // check of the type but not that of the range, so int16:5 goes through with it while -1 still
  // fails. 70000 is above the int16 maximum of 32767, so int: must have become int32 for that
  // write to succeed.
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string out, err;
  } cases[] = {
      {{"setpoint", "int16:5"},
       64,
       "",
       "kiv: write setpoint: the tag is real32, and int16:5 is an int16: write it as "
       "real32:VALUE or plain, e.g. setpoint 5 (--force sends it as given)"},
      {{"setpoint", "hex:4/0005"}, 64, "", "and hex:4/0005 is raw bytes"},
      {{"setpoint", "--int", "5"}, 64, "", "and --int 5 is an int16"},
      {{"--force", "setpoint", "int16:5"}, 0, "setpoint: station answered 0xFF", ""},
      {{"setpoint", "real:20"}, 0, "setpoint: station answered 0xFF", ""},
      {{"setpoint", "120.5"}, 0, "", ""},
      {{"setpoint", "121"},
       64,
       "",
       "kiv: write setpoint: 121 is outside the tag's range 0 to 120.5 (min and max in " + tags +
           ")"},
      {{"setpoint", "real32:-1"}, 64, "", "-1 is outside the tag's range"},
      {{"--force", "setpoint", "real32:-1"}, 64, "", "-1 is outside the tag's range"},
      // The short forms take the tag's width.
      {{"count", "int:70000"}, 0, "count: station answered 0xFF", ""},
      {{"count", "--int", "7"}, 0, "count: station answered 0xFF", ""},
      {{"count", "int16:7"}, 64, "", "the tag is int32, and int16:7 is an int16"},
  };
  for (const auto& c : cases) {
    // The rows hold only what follows `write`, so --force stands after the command here and is
    // still accepted.
    std::vector<std::string> args = {"--port", device, "--tags", tags, "write"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunTool(Kiv(args));
    const std::string what = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.exitStatus, c.exitStatus) << what << "\n" << Describe(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << Describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << Describe(r);
  }
  // The last accepted write to count was `--int 7`. Four raw bytes show that it was sent as int32;
  // an int16 would have left two.
  const ToolResult r = RunTool(Kiv({"--port", device, "--tags", tags, "read", "count"}));
  EXPECT_NE(r.out.find("count: 7  (raw 00 00 00 07"), std::string::npos) << Describe(r);
  // min above max is a mistake of the file.
  WriteText(tags,
            "[[tag]]\nname = \"x\"\nitem = \"10 08 00 07 00 00 00 00 00 00\"\nmin = 5\n"
            "max = 1\n");
  // The tag file now has the faulty range under the same path, and even a read refuses it: the
  // file is checked as a whole when it is loaded, not when a bound is first needed.
  const ToolResult bad = RunTool(Kiv({"--port", device, "--tags", tags, "read", "x"}));
  EXPECT_EQ(bad.exitStatus, 64) << Describe(bad);
  EXPECT_NE(bad.err.find(":5:7: tag[1].max: is below min"), std::string::npos) << Describe(bad);
  station.Stop();
  std::remove(tags.c_str());
}

// Taken as seconds, 1e10 is 1e19 nanoseconds, more than the 9.22e18 or so that a signed 64-bit
// count holds, while 1e9 is 1e18 and fits. The refused and the accepted value thus lie on either
// side of the limit.
TEST(KivValues, WatchDurationBeyondTheClockIsRefused) {
  // It took no sample and ended with 0 before: the end time overflowed.
  for (const char* duration : {"1e10", "inf", "nan"}) {
    const ToolResult r = RunTool(
        Kiv({"watch", "--duration", duration, "--count", "1", "10 08 00 01 00 00 00 00 00 00"}));
    EXPECT_EQ(r.exitStatus, 64) << duration << "\n" << Describe(r);
    // The message has to name the option, so that a refusal with 64 for some other reason does not
    // pass.
    EXPECT_NE(r.err.find("--duration"), std::string::npos) << Describe(r);
  }
  // The count of 1 ends this run after one sample, long before the accepted duration is over.
  const ToolResult r = RunTool(Kiv({"watch", "--duration", "1e9", "--count", "1", "--csv", "-",
                                    "10 08 00 01 00 00 00 00 00 00"}));
  EXPECT_EQ(r.exitStatus, 0) << Describe(r);
  // The row follows the CSV header: sample 1, result 0, no code and no text, then the value 4660
  // with its own result ok.
  EXPECT_NE(r.out.find(",1,0,,,4660,ok,"), std::string::npos) << r.out;
}

// Three uploads that fail at different stages: at the output file, at the station's refusal of the
// block, and at a line where nobody answers. In each the first cause has to reach the user, and
// soon.
TEST(KivValues, UploadsFailFastAndSayWhy) {
  kivsim::Station::Options options;
  options.address = 3;  // the tool asks for station 2: silence
  kivsim::Station silent(options);
  const std::string device = silent.OpenPty();
  ASSERT_FALSE(device.empty());
  silent.Start();
  // The parent folder does not exist, so creating the file fails with system code 2 whatever
  // rights the test runs with.
  const std::string folder = TempPath("no-such-folder") + "/block.bin";
  const std::string file = TempPath("upload.bin");
  // Just the last row names the silent station's port; the first two run without --port. For
  // SYSTEM and REFUSED the exit status equals the result class, 2 and 4, while the unanswered
  // request ends with 1. The short acknowledge timeout and the single repeat make that last row
  // give up quickly.
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string err;
  } cases[] = {
      // Before the transfer, with the file named (it failed after the whole
      // transfer before, with the system's text alone).
      {{"upload", "DEMO", "--out", folder},
       2,
       "kiv: upload: cannot write the file " + folder +
           ": result class 2 (SYSTEM): system code 2: No such file or directory"},
      {{"upload", "MISSING", "--out", file},
       4,
       "kiv: upload: no such block: result class 4 (REFUSED): the station "
       "refused with error class 0x81, error code 0x04"},
      // The cause stays: REQUEST_REPEATS, not the buffer call's NO_BLOCK (1288).
      {{"--port", device, "--timing", "ackTimeout=10", "--timing", "maxRequestRepeats=1", "upload",
        "DEMO", "--raw"},
       1,
       "REQUEST_REPEATS (282, 0x011A)"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const ToolResult r = RunTool(Kiv(c.args));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << Describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << Describe(r);
    EXPECT_EQ(r.err.find("1288"), std::string::npos) << Describe(r);
    // A bound far above what a quick failure takes, yet it catches a run that waits out long
    // default timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // This is the path given to the upload of the missing block. The stream is good only if the file
  // can be opened, so an empty file left behind would fail the check as well.
  EXPECT_FALSE(std::ifstream(file).good()) << "a failed upload leaves no file";
  silent.Stop();
}

// A kivsim process on a pseudo-terminal of its own: the path from its first
// line; stopped by its process id at the end.
class SimProcess {
 public:
  // The lambda builds the argument list inside the initialiser, because process_ needs it complete
  // when it is constructed. The constructor then waits for the first output line, so the
  // pseudo-terminal exists once a test holds the object.
  explicit SimProcess(std::vector<std::string> args)
      : process_([&] {
          std::vector<std::string> all = {KIVSIM_PATH, "--pty", "--quiet"};
          all.insert(all.end(), args.begin(), args.end());
          return all;
        }()) {
    process_.ReadUntil([](const ToolResult& r) { return r.out.find('\n') != std::string::npos; },
                       10000);
    // Without a newline in time find gives npos and the path becomes whatever was printed. Tests
    // therefore check that it starts with /dev/ before they rely on it.
    path_ = process_.Result().out.substr(0, process_.Result().out.find('\n'));
  }
  ~SimProcess() {
    // The guard matters: kill with 0 would signal the test's own process group, and with -1 every
    // process it may signal.
    if (process_.Pid() > 0) kill(process_.Pid(), SIGTERM);
    // Waiting here means kivsim's work at exit is over when the scope closes; the link test checks
    // the link right after that.
    process_.Wait(10000);
  }
  // The reference is valid as long as the SimProcess lives.
  const std::string& Path() const { return path_; }

 private:
  ToolProcess process_;
  std::string path_;
};

// A transfer that fails part way says what stopped, after how much and what
// to check; the output file is named only when it is the cause.
TEST(KivValues, ATransferThatStopsSaysWhatStoppedAndAfterHowMuch) {
  const std::string block = TempPath("block.bin");
  // 4000 bytes are 3.906 KiB, shown as 3.9 KiB in the messages below. The block has to be larger
  // than the 684 bytes that arrive before each fault, or the transfer would finish.
  WriteText(block, std::string(4000, 'k'));
  const std::string out = TempPath("stopped.bin");
  // The three faults stop the transfer at the same 684 bytes but in different ways, and the exit
  // status keeps them apart: 2 when the line is gone, 5 for a body timeout and 1 when the station
  // stops answering.
  struct Case {
    std::vector<std::string> sim;
    int exitStatus;
    std::string err;
  } cases[] = {
      {{"--close-after", "3"},
       2,
       "kiv: upload: the line went away after 684 B of 3.9 KiB: Input/output error; check the "
       "cable and the adapter (kiv ports lists the serial adapters) [result class 2 (SYSTEM): "
       "system code 5: Input/output error]"},
      {{"--fault", "truncate@5*100"},
       5,
       "kiv: upload: station 2 stopped answering after 684 B of 3.9 KiB; check that it still "
       "runs (its power, its program) and the cable; kiv ping tells when it answers again "
       "[result class 5 (BODY_TIMEOUT): BODY_TIMEOUT"},
      {{"--fault", "never@5*100"}, 1, "station 2 stopped answering after 684 B of 3.9 KiB"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--block", "B=" + block};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    // Each row gets a new simulator, since a line closed or a fault used up by one row would
    // change the next. It is stopped at the end of the iteration.
    SimProcess sim(args);
    ASSERT_EQ(sim.Path().rfind("/dev/", 0), 0u) << sim.Path();
    const ToolResult r =
        RunTool(Kiv({"--port", sim.Path(), "--timeout", "300", "upload", "B", "--out", out}));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.sim[1] << "\n" << Describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.sim[1] << "\n" << Describe(r);
    // The output path must not appear at all: the file could be written, and naming it would send
    // the user to the wrong place.
    EXPECT_EQ(r.err.find(out), std::string::npos) << "the file is not the cause\n" << Describe(r);
  }
  std::remove(block.c_str());
  std::remove(out.c_str());
}

// Four items are spread over three stations and two lines, and every sample must bring them
// together in one row.
TEST(KivValues, WatchReadsSeveralStationsAndLinesTogether) {
  const std::string vars = TempPath("vars");
  // Both simulators load this file, so values alone cannot tell the stations apart; the line and
  // station fields have to. The second item is a constant 7, which the checks below compare.
  WriteText(vars,
            "10080001000000000000 counter(0,1,1) 4\n"
            "10080002000000000000 00000007 4\n");
  SimProcess north({"--address", "2,3", "--vars", vars});
  SimProcess south({"--address", "5", "--vars", vars});
  ASSERT_EQ(north.Path().rfind("/dev/", 0), 0u) << north.Path();
  ASSERT_EQ(south.Path().rfind("/dev/", 0), 0u) << south.Path();
  const std::string a = "10 08 00 01 00 00 00 00 00 00";
  const std::string b = "10 08 00 02 00 00 00 00 00 00";
  // The items show the address forms: nothing after the item means the --port line and the default
  // station 2, @3 picks another station on that line, and @south:5 names line and station. The
  // line from --port has no name and is reported by its path, the other one as south.
  const ToolResult r =
      RunTool(Kiv({"--port", north.Path(), "watch", "--line", "south=" + south.Path(), "--count",
                   "3", "--interval", "50", "--jsonl", "-", "n2=" + a, "n3=" + b + "@3",
                   "s5=" + a + "@south:5", "s5b=" + b + "@south:5"}),
              30000);
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  size_t rows = 0;
  // Each pass parses one row and goes on behind the newline that ends it.
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    const auto row = nlohmann::json::parse(r.out.substr(at, end - at));
    at = end + 1;
    ++rows;
    ASSERT_TRUE(row["ok"].get<bool>()) << row.dump();
    const auto& items = row["items"];
    // Items keep the order of the command line, which the fixed indexes below depend on.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["line"], north.Path());
    EXPECT_EQ(items[0]["station"], 2);
    EXPECT_EQ(items[1]["station"], 3);
    EXPECT_EQ(items[1]["value"], 7);
    EXPECT_EQ(items[2]["line"], "south");
    EXPECT_EQ(items[2]["station"], 5);
    EXPECT_EQ(items[3]["value"], 7);
    // 255 is 0xFF, the station's code for ok.
    for (const auto& item : items) EXPECT_EQ(item["returnCode"], 255) << item.dump();
  }
  EXPECT_EQ(rows, 3u);
  EXPECT_TRUE(r.err.find("broken rule") == std::string::npos) << r.err;
  std::remove(vars.c_str());
}

// Tags on a line of the tag file are read and written there without --port,
// lines side by side; a silent station fails its own items only and is named
// by its own address, and the values that came are printed.
TEST(KivValues, ReadAndWriteTakeEachTagsLineAndKeepWhatAnswered) {
  const std::string vars = TempPath("vars-lines");
  WriteText(vars, "10080001000000000000 0007 4\n");
  SimProcess south({"--address", "4", "--vars", vars});
  SimProcess east({"--address", "2", "--vars", vars});
  ASSERT_EQ(south.Path().rfind("/dev/", 0), 0u) << south.Path();
  const std::string tags = TempPath("lines.toml");
  // The tags cover the ways a line can behave: main.pressure and east.level answer, south.silent
  // asks for station 9, which nobody serves on south, and gone.level sits on a port that does not
  // exist. embedded.counter names neither line nor station.
  WriteText(tags,
            "[[line]]\nname = \"south\"\nport = \"" + south.Path() +
                "\"\n[[line]]\nname = \"east\"\nport = \"" + east.Path() +
                "\"\n[[line]]\nname = \"gone\"\nport = \"/dev/kiv-no-such-line\"\n"
                "[[tag]]\nname = \"gone.level\"\nitem = \"10 08 00 01 00 00 00 00 00 00\"\n"
                "line = \"gone\"\n"
                "[[tag]]\nname = \"main.pressure\"\nitem = \"10 08 00 01 00 00 00 00 00 00\"\n"
                "station = 4\nline = \"south\"\nwritable = true\n"
                "[[tag]]\nname = \"east.level\"\nitem = \"10 08 00 01 00 00 00 00 00 00\"\n"
                "line = \"east\"\n"
                "[[tag]]\nname = \"south.silent\"\nitem = \"10 08 00 01 00 00 00 00 00 00\"\n"
                "station = 9\nline = \"south\"\nwritable = true\n"
                "[[tag]]\nname = \"embedded.counter\"\n"
                "item = \"10 08 00 01 00 00 00 00 00 00\"\n");
  const std::vector<std::string> fast = {"--tags", tags, "--timeout", "300"};
  // The shared options go in front of the command. The shorter timeout keeps the runs with a
  // silent station brief.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), fast.begin(), fast.end());
    return RunTool(Kiv(args), 30000);
  };
  // Every tag answers: its line, its station.
  ToolResult r = run({"read", "main.pressure", "east.level", "embedded.counter"});
  EXPECT_EQ(r.exitStatus, 0) << Describe(r);
  EXPECT_NE(r.out.find("main.pressure: 7  (raw 00 07"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("east.level: 7  (raw 00 07"), std::string::npos) << Describe(r);
  // The simulators hold 7 for the same item bytes, so 4660 proves that a tag without a line is not
  // read from south or east.
  EXPECT_NE(r.out.find("embedded.counter: 4660"), std::string::npos) << Describe(r);
  // A silent station on the line: the others' values, its own address, the
  // exit status of its failure.
  r = run({"read", "main.pressure", "south.silent", "embedded.counter"});
  // One failed tag decides the exit status, yet the values that did arrive stay on standard
  // output, with the silent tag's failure explained on standard error.
  EXPECT_EQ(r.exitStatus, 1) << Describe(r);
  EXPECT_NE(r.out.find("main.pressure: 7"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("south.silent: no value: station 9 did not answer"), std::string::npos)
      << Describe(r);
  EXPECT_NE(r.out.find("embedded.counter: 4660"), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find("kiv: read: south.silent (line south): station 9 did not answer; check "
                       "its address (--station 9)"),
            std::string::npos)
      << Describe(r);
  // Blaming the default station 2 would point to a device that was never the trouble.
  EXPECT_EQ(r.err.find("station 2 did not answer"), std::string::npos) << Describe(r);
  r = run({"--json", "read", "south.silent", "main.pressure"});
  EXPECT_EQ(r.exitStatus, 1) << Describe(r);
  const auto json = nlohmann::json::parse(r.out);
  // The failed tag was asked for first and keeps the first place, so a script can match values to
  // its arguments by position.
  EXPECT_EQ(json["values"][0]["ok"], false);
  EXPECT_EQ(json["values"][0]["outcome"]["codeName"], "REQUEST_REPEATS");
  EXPECT_EQ(json["values"][1]["value"], 7);
  EXPECT_EQ(json["values"][1]["line"], "south");
  // A line that does not open fails its own tags.
  r = run({"read", "gone.level", "east.level"});
  EXPECT_EQ(r.exitStatus, 1) << Describe(r);
  EXPECT_NE(r.out.find("gone.level: no value: the line gone did not open"), std::string::npos)
      << Describe(r);
  EXPECT_NE(r.out.find("east.level: 7"), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find("kiv: read: gone.level (line gone): cannot open /dev/kiv-no-such-line"),
            std::string::npos)
      << Describe(r);
  // Written on its line; the silent one fails alone.
  r = run({"write", "main.pressure", "uint16:9", "south.silent", "uint16:1"});
  EXPECT_EQ(r.exitStatus, 1) << Describe(r);
  EXPECT_NE(r.out.find("main.pressure: station answered 0xFF"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("south.silent: not written: station 9 did not answer"), std::string::npos)
      << Describe(r);
  // Reading back 9 instead of the initial 7 shows that the write took effect although the other
  // tag in the same command failed.
  r = run({"read", "main.pressure"});
  EXPECT_NE(r.out.find("main.pressure: 9  (raw 00 09"), std::string::npos) << Describe(r);
  // --port puts every tag on that line: one station silent, the other's value.
  r = run({"--port", south.Path(), "read", "main.pressure", "south.silent"});
  EXPECT_EQ(r.exitStatus, 1) << Describe(r);
  EXPECT_NE(r.out.find("main.pressure: 9"), std::string::npos) << Describe(r);
  // With --port in force the message leaves out the "(line south)" that the same failure carried
  // before.
  EXPECT_NE(r.err.find("kiv: read: south.silent: station 9 did not answer"), std::string::npos)
      << Describe(r);
  // --trace takes one line only.
  r = run({"--port", south.Path(), "read", "east.level"});
  // --port replaces the line of a tag but not its station: east.level still asks for station 2,
  // and south has only station 4.
  EXPECT_EQ(r.exitStatus, 1) << Describe(r);
  EXPECT_NE(r.err.find("station 2 did not answer"), std::string::npos) << Describe(r);
  r = run({"--trace", "read", "main.pressure", "embedded.counter"});
  // main.pressure is on south and embedded.counter is not, so this command would need the frames
  // of two lines.
  EXPECT_EQ(r.exitStatus, 64) << Describe(r);
  EXPECT_NE(r.err.find("--trace shows the frames of one line"), std::string::npos) << Describe(r);
  std::remove(vars.c_str());
  std::remove(tags.c_str());
}

// kivsim --link replaces only a symbolic link, refuses a file, a folder or a
// device at the path, and at exit removes the link only while it is its own.
TEST(Kivsim, LinkReplacesOnlyASymbolicLink) {
  const std::string dir = TempPath("links");
  // The folder is cleared first because a process id can come round again and leave an older run's
  // files under the same name.
  ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/folder'").c_str()), 0);
  const std::string file = dir + "/file";
  WriteText(file, "keep me\n");
  struct Case {
    std::string path;
    std::string err;
  } refused[] = {
      {file, "a file is there; kivsim replaces only a symbolic link"},
      {dir + "/folder", "a folder is there"},
      {"/dev/null", "a character device is there"},
  };
  for (const auto& c : refused) {
    // The time limit bounds the wait in case kivsim accepts the path and keeps running instead of
    // refusing it.
    const ToolResult r = RunTool({KIVSIM_PATH, "--pty", "--quiet", "--link", c.path}, 10000);
    EXPECT_EQ(r.exitStatus, 1) << c.path << "\n" << Describe(r);
    EXPECT_NE(r.err.find("kivsim: --link " + c.path + ": " + c.err), std::string::npos)
        << Describe(r);
  }
  std::ifstream kept(file);
  std::string text;
  std::getline(kept, text);
  // The content is compared, not just the file's presence, because a link or a new file under that
  // name would also exist.
  EXPECT_EQ(text, "keep me");
  struct stat info {};
  EXPECT_EQ(stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  // A link already there (a dangling one of an earlier run) is replaced and
  // removed at exit.
  const std::string link = dir + "/line";
  ASSERT_EQ(symlink("/dev/pts/nonexistent", link.c_str()), 0);
  {
    // The inner scope ends the simulator: its destructor sends SIGTERM and waits, so the check
    // after the brace sees the state kivsim left at exit.
    SimProcess sim({"--link", link});
    ASSERT_EQ(sim.Path().rfind("/dev/", 0), 0u) << sim.Path();
    // readlink writes no terminating zero. The zeroed buffer and the size less one keep the text
    // terminated.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.Path());
  }
  // lstat looks at the link itself. stat would follow it and also fail for a dangling link that is
  // still there.
  EXPECT_NE(lstat(link.c_str(), &info), 0) << "the link it made is gone";
  // A link that another program put in its place stays.
  {
    SimProcess sim({"--link", link});
    // The link is swapped while kivsim runs, so at exit it finds a symbolic link under its path
    // that no longer leads to its own terminal.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/pts/other", link.c_str()), 0);
  }
  EXPECT_EQ(lstat(link.c_str(), &info), 0) << "another's link stays";
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The tool with its standard output on a pseudo-terminal of `columns`
// columns and the environment changed by `env`: what the terminal got, and
// the exit status (-1 when it did not end in time).
std::pair<std::string, int> OnTerminal(const std::vector<std::string>& args,
                                       const std::vector<std::pair<const char*, const char*>>& env,
                                       unsigned short columns) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_CLOEXEC closes the
  // master in the child at exec, leaving the parent as its sole holder.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {"", -1};
  const std::string slavePath = ptsname(master);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = columns;
  // The size is set before the fork, so the tool finds the right width with its first query.
  ioctl(master, TIOCSWINSZ, &size);
  const pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own lets the timeout below kill the tool together with anything it
    // started.
    setpgid(0, 0);
    const int slave = open(slavePath.c_str(), O_RDWR);
    dup2(slave, STDOUT_FILENO);
    // Standard output alone is the terminal. Input and errors go to /dev/null, so what is
    // collected is purely what the tool draws.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    for (const auto& [name, value] : env) {
      // A null value removes the variable, which differs from setting it to nothing. This happens
      // after the fork, so the test's own environment stays as it was.
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process; the caller then sees status 127.
    _exit(127);
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = -1;
  for (;;) {
    pollfd fd = {master, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    // Waiting in slices of at most 100 ms lets the loop notice the tool's end even when no output
    // comes. Reading while it runs is needed too, as a full terminal buffer would block its
    // writes.
    if (poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100))) > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) {
      // A tool ended by a signal is reported as 128, which keeps it apart from the -1 of a
      // timeout.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
      // What is still in the terminal's buffer.
      for (pollfd rest = {master, POLLIN, 0}; poll(&rest, 1, 50) > 0;) {
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
      }
      break;
    }
  }
  // The status is still -1 only when the time ran out. The negative id addresses the whole group,
  // and waitpid then collects the child so that no zombie stays.
  if (status < 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(master);
  return {out, status};
}

// The watch runs on a real pseudo-terminal, because the choice between a redrawn table and plain
// CSV depends on the terminal and its TERM.
TEST(KivValues, TheWatchTableOnTerminalsOfEveryKind) {
  // The first name is 41 characters long and has to share 60 columns with the other fields in the
  // narrowest row. The second item fails in every sample, yet the watch is expected to end with 0,
  // where a read of it ends with 9.
  const std::vector<std::string> args =
      Kiv({"watch", "--count", "3", "--interval", "20",
           "boiler.outlet.temperature.after.the.mixer=10 08 00 03 00 00 00 00 00 00",
           "missing=" + kMissing});
  struct Case {
    const char* term;
    const char* lang;
    unsigned short columns;
    bool table;  // cursor movements and the table; else plain CSV rows
  } cases[] = {
      {"xterm", "C", 80, true},
      {"xterm", "en_US.UTF-8", 60, true},
      {"dumb", "C", 80, false},
      {nullptr, "C", 80, false},
  };
  for (const auto& c : cases) {
    // LC_ALL is removed because it takes precedence over LANG and would hide the language under
    // test.
    const auto [out, status] =
        OnTerminal(args, {{"TERM", c.term}, {"LANG", c.lang}, {"LC_ALL", nullptr}}, c.columns);
    const std::string what = std::string(c.term ? c.term : "(no TERM)") + " " + c.lang;
    EXPECT_EQ(status, 0) << what << "\n" << out;
    if (c.table) {
      EXPECT_NE(out.find("\x1b["), std::string::npos) << what;
      EXPECT_NE(out.find("ERROR"), std::string::npos) << what << "\n" << out;
      EXPECT_NE(out.find("0x0A"), std::string::npos) << what << "\n" << out;
    } else {
      EXPECT_EQ(out.find("\x1b["), std::string::npos) << what;
      EXPECT_NE(out.find("time,sample,result,code,text,"), std::string::npos) << what << out;
    }
    // Every line within the terminal (the terminal's own line ends are \r\n).
    size_t start = 0;
    // Lines are cut at each newline; text after the last one is not measured.
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', start)) {
      std::string line = out.substr(start, at - start);
      start = at + 1;
      // Cursor movements take no column.
      for (size_t esc = line.find("\x1b["); esc != std::string::npos; esc = line.find("\x1b[")) {
        // A sequence runs from ESC [ to its first letter. For ESC[2Kab the search stops at K, four
        // characters are erased and ab remains. The search then starts again until no sequence is
        // left.
        size_t stop = esc + 2;
        while (stop < line.size() && !std::isalpha(static_cast<unsigned char>(line[stop]))) ++stop;
        line.erase(esc, stop + 1 - esc);
      }
      while (!line.empty() && (line.back() == '\r')) line.pop_back();
      if (line.rfind("\r", 0) == 0) line.erase(0, 1);
      if (c.table) {
        // size counts bytes. A character outside ASCII takes several bytes in UTF-8, so for such
        // text the check is stricter than the visible width. CSV rows are exempt, as they may be
        // longer than the terminal is wide.
        EXPECT_LE(line.size(), c.columns) << what << ": " << line;
      }
    }
    // ASCII under LANG=C.
    if (std::string(c.lang) == "C") {
      // Bytes from 0x80 up are negative as signed char. The cast is needed because plain char is
      // unsigned on some platforms, where the comparison would always hold.
      for (const char ch : out) EXPECT_GE(static_cast<signed char>(ch), 0) << what;
    }
  }
}

}  // namespace
