// The kiv program end to end: every subcommand against its embedded station,
// failures with their exit statuses, Ctrl-C during an upload, and the frame
// trace against what a station saw on the line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include "CliEmbeddedStation.h"
#include "CliHex.h"
#include "Station.h"
#include "ToolProcess.h"

namespace {

using kivtest::RunTool;
using kivtest::ToolProcess;
using kivtest::ToolResult;

// Small timing values keep the runs short.
std::vector<std::string> Kiv(std::vector<std::string> args) {
  // The timing options go in front, so args may start with options of kiv itself and then name the
  // subcommand: Kiv({"--json", "ping"}) runs kiv with both timings, then --json, then ping.
  std::vector<std::string> all = {KIV_TOOL_PATH, "--timing", "pollInterval=2", "--timing",
                                  "idleSleep=5"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Only builds a path; the caller creates and removes the file. The process id keeps test programs
// that run side by side apart, but within one process the same name gives the same path, so files
// in use together need different names.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kivtool-" + std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened gives an empty vector, not an error, so a missing file shows up as
// a failed comparison with the expected bytes.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed when the function returns, so a tool started afterwards finds
// the whole file. Binary mode keeps the bytes as they are.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string Describe(const ToolResult& r) {
  return "exit " + std::to_string(r.exitStatus) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The tests count on this item being "10 08 00 01 00 00 00 00 00 00" and holding 12 34, which is
// 0x1234 or 4660 when read as a number.
const std::string kCounter = kivcli::DemoContent::Items()[0];

// Each case is a process of its own, and none names a port. The write case puts 0102 into the
// counter, yet the read after it still expects 4660: a case must not build on what an earlier one
// changed in the station.
TEST(KivTool, SubcommandsAgainstTheEmbeddedStation) {
  const std::string file = TempPath("block.bin");
  const std::string source = TempPath("source.bin");
  // 300 bytes need more than one byte of length: a count cut to eight bits would be told as 44.
  WriteFile(source, std::vector<uint8_t>(300, 0xA5));
  struct Case {
    std::vector<std::string> args;
    // It is searched for anywhere in the output, so a case may give just the part that matters to
    // it, such as "(target-driven)".
    std::string out;  // a line of standard output
  } cases[] = {
      {{"ping"}, "station 2 answered"},
      {{"status"}, "FDL status 0x00: station passive"},
      {{"read", kCounter, kivcli::DemoContent::Items()[1]},
       "10 08 00 01 00 00 00 00 00 00: 4660  (raw 12 34, transport size 4, length 16)"},
      {{"write", kCounter, "4/0102"}, "10 08 00 01 00 00 00 00 00 00: station answered 0xFF"},
      // Line options after the subcommand take one value each, not its ITEM or NAME.
      {{"read", "--timing", "ackTimeout=500", kCounter}, "10 08 00 01 00 00 00 00 00 00: 4660"},
      {{"upload", "--sim-block", "B9=" + source, "B9"}, "block B9: 300 bytes"},
      {{"upload", "DEMO"}, "block DEMO: 2000 bytes"},
      {{"upload", "DEMO", "-o", file}, "uploaded block DEMO into " + file + " (2000 bytes)"},
      {{"upload", "DEMO", "-o", file, "--hmi"}, "(2000 bytes)"},
      {{"download", "B1", "--data", "01 02 03"}, "downloaded 3 bytes as block B1 (master-driven)"},
      {{"download", "B1", "--data", "01 02 03", "--target-driven"}, "(target-driven)"},
      {{"download", "B1", "--data", "01", "--length-text", "none"}, "downloaded 1 byte"},
      {{"download", "B1", "--in", source, "--length-text", "file"}, "downloaded 300 bytes"},
      {{"download", "B1", "--in", source, "--length-text", "none", "--target-driven"},
       "downloaded 300 bytes"},
      {{"download", "B1", "--in", source}, "downloaded 300 bytes"},
      {{"start"}, "program started (confirmed)"},
      {{"stop"}, "program stopped (confirmed)"},
      {{"associate", "--setup-byte", "1", "--value1", "2"}, "setup byte 0x01, values 2, 255, 255"},
      {{"universal", "F1 00", "AB"}, "answer parameters: F1 00"},
      {{"de2", "01 02"}, "answer:"},
      // Through the embedded station's modem, plain and in CRC mode.
      {{"--modem", "--dial", "0123", "read", kCounter}, "(raw 12 34, transport size 4, length 16)"},
      {{"--modem", "--crc", "--trace", "upload", "DEMO"}, "block DEMO: 2000 bytes"},
  };
  for (const auto& c : cases) {
    const ToolResult r = RunTool(Kiv(c.args));
    // The label takes the first two arguments, so a case needs at least one. For the modem cases
    // it shows options, not the subcommand.
    const std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.exitStatus, 0) << what << "\n" << Describe(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << Describe(r);
    // The exit status and the expected text do not cover a rule reported as broken on standard
    // error, so that is looked for apart, in the successful runs too.
    EXPECT_EQ(r.err.find("broken rule"), std::string::npos) << what << "\n" << Describe(r);
  }
  // Both uploads with -o name this file, so after the loop it holds what the later one, with
  // --hmi, left there. If that one had appended to the first, the file would have 4000 bytes and
  // the comparison would fail.
  EXPECT_EQ(ReadFile(file), kivcli::DemoContent::Block());
  std::remove(file.c_str());
  std::remove(source.c_str());
}

TEST(KivTool, DemoRunsEveryStep) {
  const ToolResult r = RunTool(Kiv({"demo"}));
  // Without a successful run the step texts below would only add follow-on failures, so the test
  // ends here.
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  EXPECT_NE(r.out.find("8. upload the copy into memory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2000 bytes, the same as the file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("10. stop the program"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("broken rule"), std::string::npos) << r.err;
}

TEST(KivTool, JsonForScripts) {
  const ToolResult r = RunTool(Kiv({"--json", "read", kCounter}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  // The whole of standard output is parsed. Any other text before or after the JSON document makes
  // parse throw, which fails the test.
  const auto json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json["command"], "read");
  EXPECT_EQ(json["outcome"]["result"], 0);
  // In JSON the data is hex digits without spaces, where the plain output has "12 34". The length
  // counts bits here: two bytes give 16.
  EXPECT_EQ(json["values"][0]["data"], "1234");
  EXPECT_EQ(json["values"][0]["length"], 16);

  // A refused request must still leave a document that parses, with the station's error class and
  // code as two separate numbers.
  const ToolResult refused = RunTool(Kiv({"--json", "upload", "MISSING"}));
  EXPECT_EQ(refused.exitStatus, 4) << Describe(refused);
  const auto failure = nlohmann::json::parse(refused.out);
  EXPECT_EQ(failure["outcome"]["resultName"], "REFUSED");
  EXPECT_EQ(failure["outcome"]["errorClass"], 0x81);
  EXPECT_EQ(failure["outcome"]["errorCode"], 0x04);
}

// Every failure is told once on standard error, each line after "kiv: ", with
// what to do about it, and the numeric code kept.
TEST(KivTool, MessagesAndExitStatuses) {
  kivsim::Station::Options options;
  options.address = 3;  // the tool asks for station 2: silence
  kivsim::Station silent(options);
  const std::string device = silent.OpenPty();
  ASSERT_FALSE(device.empty());
  silent.Start();
  // This file is never created: the download and gateway cases need a path where nothing is.
  const std::string missing = TempPath("missing.bin");
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::vector<std::string> err;  // parts of standard error, in order
  } cases[] = {
      {{"frobnicate"},
       64,
       {"kiv: unknown subcommand 'frobnicate'; the subcommands are: ping, status, read, write, "
        "upload, download,"}},
      {{"--station", "3"}, 64, {"kiv: a subcommand is required; the subcommands are: ping"}},
      {{"--baud", "300", "ping"}, 64, {"kiv: --baud must be 9600, 19200"}},
      {{"read", "12 08 01"}, 64, {"kiv: "}},
      // Kiv() puts --timing in front: the gateway would drop it unseen.
      {{"gateway", "--check", missing}, 64, {"kiv: gateway takes no options of kiv before it"}},
      {{"write", kCounter, "4/123"}, 64, {"kiv: "}},
      {{"--port", "/nonexistent/tty", "ping"},
       1,
       {"kiv: cannot open /nonexistent/tty (mapped to COM1): system code 2: ", "check the path",
        "[result class 1 (FAILED)]"}},
      {{"--port", "COM64", "ping"},
       1,
       {"kiv: cannot open COM64 (port number 63; an unmapped COMn opens /dev/ttyS<n-1>, here "
        "/dev/ttyS63;",
        "system code 2: "}},
      {{"download", "B1", "--in", missing},
       2,
       {"kiv: download: cannot open the file " + missing +
        ": result class 2 (SYSTEM): system code 2: "}},
      {{"upload", "MISSING"},
       4,
       {"kiv: upload: no such block: result class 4 (REFUSED): the station refused with error "
        "class 0x81, error code 0x04"}},
      {{"--port", device, "--timing", "ackTimeout=10", "--timing", "maxRequestRepeats=1", "read",
        kCounter},
       1,
       {"kiv: read: station 2 did not answer; check its address (--station 2), the baud rate "
        "(--baud 115200), parity (--parity even), data and stop bits (8/1) and the cable",
        "[result class 1 (FAILED): REQUEST_REPEATS (282, 0x011A): "}},
  };
  for (const auto& c : cases) {
    const ToolResult r = RunTool(Kiv(c.args));
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitStatus, c.exitStatus) << what << "\n" << Describe(r);
    size_t at = 0;
    for (const auto& part : c.err) {
      // The search goes on from where the last part was found, which keeps the parts in order. The
      // test stops at a missing part, since npos is no position to search on from.
      at = r.err.find(part, at);
      ASSERT_NE(at, std::string::npos) << what << ": no \"" << part << "\"\n" << Describe(r);
    }
    std::istringstream lines(r.err);
    std::string line;
    int told = 0;
    while (std::getline(lines, line)) {
      // Blank lines and the parser's hint do not count as telling the failure. Every other line
      // must begin with "kiv: " and adds one, so a message that runs over two lines would fail the
      // test just as one told twice would.
      if (line.empty() || line == "Run with --help for more information.") continue;
      EXPECT_EQ(line.rfind("kiv: ", 0), 0u) << what << ": " << line;
      ++told;
    }
    EXPECT_EQ(told, 1) << what << ": the failure is told once\n" << r.err;
  }
  silent.Stop();

  // These two succeed without a subcommand, where an ordinary option alone, such as --station 3
  // above, ends with 64.
  for (const char* help : {"--help", "--version"}) {
    const ToolResult r = RunTool(Kiv({help}));
    EXPECT_EQ(r.exitStatus, 0) << Describe(r);
  }
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with "kiv ".
  EXPECT_EQ(RunTool(Kiv({"--version"})).out.rfind("kiv ", 0), 0u);
  EXPECT_EQ(RunTool(Kiv({"read", "--help"})).exitStatus, 0);
  // --port names the network forms, with an example, in both helps.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"read", "--help"}}) {
    const std::string out = RunTool(Kiv(args)).out;
    for (const char* form : {"tcp://HOST:PORT", "rfc2217://HOST:PORT", "--port tcp://"}) {
      EXPECT_NE(out.find(form), std::string::npos) << form << "\n" << out;
    }
  }
}

// The --json fields the README documents, per subcommand: a script may rely
// on each of them, on success and on failure.
TEST(KivTool, JsonHasTheDocumentedFields) {
  const std::vector<std::string> common = {"schema", "command", "outcome", "exitStatus",
                                           "interrupted"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fields;
  } cases[] = {
      {{"ping"}, {"answered"}},
      {{"status"}, {"fdlStatus", "stationType"}},
      {{"read", kCounter}, {"values"}},
      {{"write", kCounter, "4/0102"}, {"results"}},
      {{"upload", "DEMO"}, {"block", "length", "data"}},
      {{"download", "B1", "--data", "01 02"}, {"block", "targetDriven", "lengthText", "length"}},
      {{"start"}, {"piResult"}},
      {{"associate"}, {"setupByte", "setupValues"}},
      {{"universal", "F1 00"}, {"answer", "parameters", "data"}},
      {{"de2", "01"}, {"answer"}},
      {{"demo"}, {"steps"}},
  };
  for (const auto& c : cases) {
    // Puts --json between the timing options and the subcommand, since it is an option of kiv and
    // not of the subcommand.
    const ToolResult r = RunTool(Kiv([&] {
      std::vector<std::string> args = {"--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    }()));
    ASSERT_EQ(r.exitStatus, 0) << c.args[0] << "\n" << Describe(r);
    const auto json = nlohmann::json::parse(r.out);
    for (const auto& field : common)
      EXPECT_TRUE(json.contains(field)) << c.args[0] << ": " << field;
    for (const auto& field : c.fields) {
      EXPECT_TRUE(json.contains(field)) << c.args[0] << ": " << field << "\n" << r.out;
    }
    EXPECT_EQ(json["schema"], 1);
    // The first argument of a case is compared with the command field, so each case here must
    // begin with its subcommand and not with an option.
    EXPECT_EQ(json["command"], c.args[0]);
    EXPECT_FALSE(json.contains("error")) << c.args[0];
  }
  // The loop above looks only at the top level of the document, so the fields of one entry in
  // values are checked here.
  const auto values = nlohmann::json::parse(RunTool(Kiv({"--json", "read", kCounter})).out);
  for (const char* field : {"item", "returnCode", "transportSize", "length", "data"}) {
    EXPECT_TRUE(values["values"][0].contains(field)) << field;
  }

  // Failures: the error object on standard output, nothing on standard error.
  struct Failure {
    std::vector<std::string> args;
    int exitStatus;
    // For a refusal this is the error class in the high byte and the error code in the low one:
    // 0x81 and 0x04 give 0x8104. In the other cases here it equals the exit status.
    long long code;
    std::string message;  // its start
  } failures[] = {
      {{"--json", "upload", "MISSING"},
       4,
       0x8104,
       "kiv: upload: no such block: result class 4 (REFUSED)"},
      {{"--json", "frobnicate"}, 64, 64, "kiv: unknown subcommand 'frobnicate'"},
      {{"--json", "--baud", "300", "ping"}, 64, 64, "kiv: --baud must be"},
      {{"--json", "--port", "/nonexistent/tty", "ping"}, 1, 1, "kiv: cannot open /nonexistent/tty"},
  };
  for (const auto& f : failures) {
    const ToolResult r = RunTool(Kiv(f.args));
    EXPECT_EQ(r.exitStatus, f.exitStatus) << f.message << "\n" << Describe(r);
    EXPECT_EQ(r.err, "") << f.message;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["schema"], 1);
    EXPECT_EQ(json["exitStatus"], f.exitStatus);
    EXPECT_EQ(json["error"]["code"], f.code) << r.out;
    EXPECT_TRUE(json["error"]["text"].is_string()) << r.out;
    EXPECT_EQ(json["error"]["message"].get<std::string>().rfind(f.message, 0), 0u) << r.out;
  }
}

TEST(KivTool, CtrlCTerminatesAnUpload) {
  // A long block on a paced station: the upload takes far longer than the test.
  // Into a file: the file call reports the job's own result class (the HMI
  // buffer call reports every failed upload as 1288).
  const std::string big = TempPath("big.bin");
  const std::string into = TempPath("into.bin");
  // Size and pace together must keep the upload running past the 15 seconds allowed below; then an
  // early end comes from the signal and not from the last byte.
  WriteFile(big, std::vector<uint8_t>(60000, 0x5A));
  // ToolProcess and not RunTool, because the test has to act while the program runs. The trace is
  // what shows that the upload is under way.
  ToolProcess tool(Kiv({"--trace", "--sim-pace", "19200", "--sim-block", "BIG=" + big, "upload",
                        "BIG", "-o", into}));
  // The process id is negated for kill below. With 0 the signal would go to the test's own process
  // group, and with -1 to process 1.
  ASSERT_GT(tool.Pid(), 0);
  // Waiting for a traced segment makes sure the signal meets a running upload and not a program
  // that is still starting.
  ASSERT_TRUE(tool.ReadUntil(
      [](const ToolResult& r) { return r.err.find("upload segment") != std::string::npos; }, 20000))
      << Describe(tool.Result());
  const auto sent = std::chrono::steady_clock::now();
  // A negative id signals the whole process group, as a terminal does on Ctrl-C. This needs the
  // tool to lead a group of its own.
  ASSERT_EQ(kill(-tool.Pid(), SIGINT), 0);
  const ToolResult& r = tool.Wait(30000);
  const auto took = std::chrono::steady_clock::now() - sent;
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(r.exitStatus, 130) << Describe(r);
  // Told at once, then the outcome once.
  // "…" in a UTF-8 locale, "..." in any other.
  const size_t terminating = r.err.find("kiv: terminating");
  EXPECT_NE(terminating, std::string::npos) << r.err;
  EXPECT_LT(terminating, r.err.find("kiv: upload: interrupted, result class 8 (TERMINATED)"))
      << r.err;
  // The first and the last place of the text are the same, so the result class is not told a
  // second time.
  EXPECT_EQ(r.err.find("result class 8"), r.err.rfind("result class 8")) << r.err;
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(tool.GroupGone()) << "a process of the tool is left";
  EXPECT_FALSE(std::ifstream(into).good()) << "a terminated upload writes no file";
  std::remove(big.c_str());
}

// The frames of a trace, as (from master, bytes): a row with " -> " or " <- "
// starts a frame, a row of spaces and an offset continues it.
std::vector<std::pair<bool, std::vector<uint8_t>>> TracedFrames(const std::string& err) {
  std::vector<std::pair<bool, std::vector<uint8_t>>> frames;
  std::istringstream lines(err);
  std::string line;
  size_t column = 0;  // where the offset stands
  while (std::getline(lines, line)) {
    // A first row has the time, " ms ", the direction, the offset and then the bytes. With " ms "
    // found at position 8, the direction stands at 12, the offset at 15 and the bytes at 21. The
    // limit of 12 keeps a text that mentions ms further along from starting a frame.
    const size_t arrow = line.find(" ms ");
    const bool first =
        arrow != std::string::npos && arrow < 12 &&
        (line.compare(arrow + 4, 3, "-> ") == 0 || line.compare(arrow + 4, 3, "<- ") == 0);
    if (first) {
      column = arrow + 7;
      // '-' begins "-> ", a frame from the master; the other arrow begins with '<'.
      frames.emplace_back(line[arrow + 4] == '-', std::vector<uint8_t>{});
    } else if (frames.empty() || line.size() <= column + 6 ||
               line.find_first_not_of(' ') != column) {
      // Skips the trace's explanations and the program's other messages: whatever comes before the
      // first frame, is too short to hold bytes, or does not begin exactly under the last offset.
      // The length check also keeps substr below within the line.
      continue;
    }
    // A full row has 16 bytes: 32 digits and 15 spaces between them make 47 characters. Whatever
    // stands to the right of them is cut off.
    const std::string hex = line.substr(column + 6, 47);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(kivcli::ParseHex(hex, &bytes, &error)) << line;
    // Rows are joined to the latest frame, so one of 40 bytes comes together from rows of 16, 16
    // and 8.
    frames.back().second.insert(frames.back().second.end(), bytes.begin(), bytes.end());
  }
  return frames;
}

TEST(KivTool, TraceShowsTheFramesOnTheLine) {
  kivsim::Station::Options options;
  options.busyPolls = 1;  // one 0xE5 answer to a poll, so that the trace shows a repeated poll
  kivsim::Station station(options);
  const std::string device = station.OpenPty();
  ASSERT_FALSE(device.empty());
  station.SetVar({0x10, 0x08, 0, 1, 0, 0, 0, 0, 0, 0}, {0xBE, 0xEF});
  station.Start();

  const ToolResult r = RunTool(Kiv({"--port", device, "--trace", "read", kCounter}));
  ASSERT_EQ(r.exitStatus, 0) << Describe(r);
  // BE EF is what this test put into its station, where the embedded one has 12 34, so the value
  // shows that the read went through the given port.
  EXPECT_NE(r.out.find("(raw BE EF, transport size 4, length 16)"), std::string::npos) << r.out;
  // The station is stopped before its violations and its log are read, so that both are complete.
  station.Stop();
  EXPECT_TRUE(station.Violations().empty());

  const auto traced = TracedFrames(r.err);
  const auto log = station.Log();
  // The loop uses one index for both lists, so their sizes must agree before it starts.
  ASSERT_EQ(traced.size(), log.size()) << r.err;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(traced[i].first, log[i].fromMaster) << "frame " << i;
    EXPECT_EQ(traced[i].second, log[i].bytes) << "frame " << i;
  }
  // A request, its acknowledgement, a poll answered 0xE5, a poll answered by the answer.
  ASSERT_EQ(log.size(), 6u) << r.err;
  // The frame comparison uses only the bytes of the trace; its explanations in words are checked
  // here.
  EXPECT_NE(r.err.find("  read variables, 1 item"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("PDU type 3 (ack with data) ref "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SD1 poll DA=2 SA=0"), std::string::npos) << r.err;
}

}  // namespace
