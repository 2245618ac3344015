// The tool's pieces that need no line: hex and value parsing, the command
// line, the reports and exit statuses, and the frame trace.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "CliHex.h"
#include "CliOptions.h"
#include "CliProgress.h"
#include "CliReport.h"
#include "CliTrace.h"
#include "CliValues.h"
#include "KivErrors.h"

namespace kivcli {
namespace {

// Feeds fixed texts and byte vectors to the command-line tool's helpers and compares the results
// with fixed expectations. Small functions prepare the input: readable hex becomes bytes through
// ParseHex itself, so a fault there also shows up in the trace tests, and an argument list runs
// through CLI11 and then CheckInvocation before a test looks at the Invocation. The configuration
// test hands that Invocation's line options on to ApplyLineOptions. Frames go either straight to
// the describing functions or in chunks through an assembler or tracer, which keeps unfinished
// bytes between calls. The tests share no state and can run in any order.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(ParseHex(text, &bytes, &error)) << error;
  return bytes;
}

// Separators may be mixed freely, and a 0x prefix may open a later group as well as the first.
// Empty text is valid and gives no bytes, so callers that need data have to check for that
// themselves.
TEST(CliHex, ParsesWithSeparatorsAndPrefixes) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"", {}},
      {"12ab", {0x12, 0xAB}},
      {"12 AB:00-ff,0a.0B_7f", {0x12, 0xAB, 0x00, 0xFF, 0x0A, 0x0B, 0x7F}},
      {"0x1234 0XfF", {0x12, 0x34, 0xFF}},
      {"  \t01\n", {0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.text), c.bytes) << c.text;
}

TEST(CliHex, RefusesOddGroupsAndStrangeCharacters) {
  for (const char* text : {"123", "12 3", "12g4", "0x", "12 0x 34", "zz"}) {
    // The marker byte makes a partial write visible: "12g4" holds a good first byte before the bad
    // character, and that 0x12 must not reach the caller's vector.
    std::vector<uint8_t> bytes{0x99};
    std::string error;
    EXPECT_FALSE(ParseHex(text, &bytes, &error)) << text;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(bytes, std::vector<uint8_t>{0x99}) << "output untouched on failure";
  }
}

TEST(CliHex, FormatsAndParsesNumbers) {
  const uint8_t bytes[] = {0x00, 0x7F, 0xE5};
  EXPECT_EQ(FormatHex(bytes, 3), "00 7F E5");
  // A third argument of 0 drops the spaces that the default puts between the bytes.
  EXPECT_EQ(FormatHex(bytes, 3, 0), "007FE5");
  EXPECT_EQ(Hex8(0x1A), "0x1A");
  EXPECT_EQ(Hex16(0x11A), "0x011A");
  uint32_t value = 0;
  // The second argument is an inclusive upper limit: 255 passes here, and 256 fails below with the
  // same limit.
  EXPECT_TRUE(ParseNumber("255", 255, &value));
  EXPECT_EQ(value, 255u);
  EXPECT_TRUE(ParseNumber("0x1f", 255, &value));
  EXPECT_EQ(value, 31u);
  EXPECT_FALSE(ParseNumber("256", 255, &value));
  EXPECT_FALSE(ParseNumber("-1", 255, &value));
  EXPECT_FALSE(ParseNumber("", 255, &value));
  // Twenty nines exceed even a 64-bit integer, so comparing with the limit after the conversion is
  // not enough; the overflow of the conversion itself must be caught.
  EXPECT_FALSE(ParseNumber("99999999999999999999", 0xFFFFFFFF, &value));
}

TEST(CliValues, ItemsNeedTheirAddressLength) {
  KivVarAdrBlock item;
  std::string error;
  // The second byte announces how many address bytes follow, and the count must match exactly: 08
  // here is followed by eight bytes, 01 to 08.
  ASSERT_TRUE(ParseItem("12 08 01 02 03 04 05 06 07 08", &item, &error)) << error;
  EXPECT_EQ(item.itemSpec, 0x12);
  EXPECT_EQ(item.addressLength, 8);
  EXPECT_EQ(item.address[7], 0x08);
  // Address bytes beyond the announced length read as zero, so a shorter address leaves no stray
  // values in the tail of the array.
  EXPECT_EQ(item.address[8], 0x00);
  EXPECT_EQ(FormatItem(item), "12 08 01 02 03 04 05 06 07 08");
  ASSERT_TRUE(ParseItem("12 0A 01 02 03 04 05 06 07 08 09 0A", &item, &error)) << error;
  EXPECT_EQ(item.address[9], 0x0A);
  // Lengths other than 8 and 10 pass through for the library to judge.
  ASSERT_TRUE(ParseItem("12 01 FF", &item, &error)) << error;

  // In order: no length byte, eight bytes announced but two given, a length of 11 that is refused
  // although eleven bytes follow, and nine bytes given where eight were announced.
  for (const char* text : {"12", "12 08 01 02", "12 0B 01 02 03 04 05 06 07 08 09 0A 0B",
                           "12 08 01 02 03 04 05 06 07 08 09"}) {
    EXPECT_FALSE(ParseItem(text, &item, &error)) << text;
  }
}

// Whether the derived length counts bits or bytes depends on the transport size: two bytes under
// size 4 give 16, while three bytes under size 9 give 3. A third field replaces the derived number
// but leaves the bytes alone, so "4/1234/15" still carries two bytes.
TEST(CliValues, LengthFollowsTheTransportSizeUnlessGiven) {
  struct Case {
    const char* text;
    uint8_t transportSize;
    uint16_t length;
    size_t bytes;
  } cases[] = {
      {"4/1234", 4, 16, 2},                                  // bits
      {"9/010203", 9, 3, 3},                                 // bytes
      {"0x04/12", 4, 8, 1},        {"4/1234/15", 4, 15, 2},  // given length wins
      {"4/1234/0x0010", 4, 16, 2}, {"3/", 3, 0, 0},
  };
  for (const auto& c : cases) {
    WriteValue value;
    std::string error;
    ASSERT_TRUE(ParseWriteValue(c.text, &value, &error)) << c.text << ": " << error;
    EXPECT_EQ(value.transportSize, c.transportSize) << c.text;
    EXPECT_EQ(value.length, c.length) << c.text;
    EXPECT_EQ(value.bytes.size(), c.bytes) << c.text;
  }
  // Two hex digits make one byte, so these 512 digits are 256 bytes of 0xAA, more than a value may
  // hold.
  const std::string tooLong = "9/" + std::string(256 * 2, 'a');
  // Two of these sit just past a field's range: 256 does not fit the 8-bit transport size, and
  // 65536 does not fit the 16-bit length. "4/123" fails on its odd digit count.
  for (const std::string& text : {std::string("1234"), std::string("x/12"), std::string("256/12"),
                                  std::string("4/123"), std::string("4/12/65536"), tooLong}) {
    WriteValue value;
    std::string error;
    EXPECT_FALSE(ParseWriteValue(text, &value, &error)) << text;
  }
}

// The result of one command line. ok stays false unless both CLI11 and CheckInvocation accept the
// arguments, and error then holds the message of whichever stage refused.
struct Parsed {
  Invocation invocation;
  bool ok = false;
  std::string error;
};

// Runs the arguments through the same two stages for every command line test. The options are
// bound to parsed.invocation, so that object has to exist before the declaration and stay in place
// while CLI11 fills it.
Parsed Parse(std::vector<std::string> args) {
  Parsed parsed;
  CLI::App app("kiv");
  DeclareCommandLine(app, &parsed.invocation);
  // CLI11 takes the arguments of its vector overload from the back, so they are handed over in
  // reverse; in their natural order the subcommand and the option values would be read backwards.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    // Checks that span several options come second, because they need the fully parsed Invocation;
    // when CLI11 throws, this line is skipped and ok keeps its false.
    parsed.ok = CheckInvocation(parsed.invocation, &parsed.error);
  } catch (const CLI::ParseError& e) {
    parsed.error = e.what();
  }
  return parsed;
}

TEST(CliCommandLine, LineOptionsGoBeforeOrAfterTheSubcommand) {
  Parsed p = Parse({"--station", "5", "--timing", "pollInterval=5", "read",
                    "12 08 01 02 03 04 05 "
                    "06 07 08",
                    "--master", "1", "--timing", "maxPolls=3", "--trace"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.invocation.command, "read");
  EXPECT_EQ(p.invocation.line.station, 5u);
  EXPECT_EQ(p.invocation.line.master, 1u);
  EXPECT_TRUE(p.invocation.line.trace);
  // The adjacent literals above join into one string, so the whole item is a single argument and
  // counts once.
  EXPECT_EQ(p.invocation.items.size(), 1u);
  // A repeated --timing adds to the list and does not replace it, and the order is kept across the
  // subcommand.
  EXPECT_EQ(p.invocation.line.timings, (std::vector<std::string>{"pollInterval=5", "maxPolls=3"}));
}

TEST(CliCommandLine, RefusesWhatCannotRun) {
  // Either stage may refuse a row, and only ok is checked. Keep a new row wrong in one respect, or
  // a second mistake can hide the loss of the check it stands for.
  const std::vector<std::vector<std::string>> bad = {
      {},                                       // no subcommand
      {"frobnicate"},                           // unknown subcommand
      {"--baud", "12345", "ping"},              //
      {"--parity", "mark", "ping"},             //
      {"--data-bits", "6", "ping"},             //
      {"--station", "255", "ping"},             // 0xFF is unset
      {"--timing", "nonsense=1", "ping"},       //
      {"--timing", "pollInterval=-1", "ping"},  //
      {"--crc", "ping"},                        // CRC mode needs a modem
      {"write", "12 01 00"},                    // no value
      {"download", "B1"},                       // nothing to download
      {"download", "B1", "--data", "01", "--length-text", "file"},
      {"download", "B1", "--data", "01", "--in", "f"},
      {"upload", "B1", "--hmi"},
      {"upload", "B1", "--raw", "--json"},
      {"--port", "/dev/null", "--sim-pace", "9600", "ping"},
      {"read", "12 08 01"},   // item shorter than its length
      {"universal", "F1 0"},  //
  };
  for (const auto& args : bad) {
    Parsed p = Parse(args);
    // The empty row has no args[0], so the message must test for it before indexing. The count
    // tells apart rows that start with the same word, such as the download ones.
    EXPECT_FALSE(p.ok) << (args.empty() ? "(none)" : args[0]) << " " << args.size();
  }
}

TEST(CliCommandLine, StoresTheLineIntoTheConfiguration) {
  Parsed p = Parse({"--baud", "19200", "--parity", "odd", "--data-bits", "7", "--stop-bits", "2",
                    "--modem", "--dial", "0123", "--crc", "--timing", "ackTimeout=7", "ping"});
  ASSERT_TRUE(p.ok) << p.error;
  ConfigData config;
  std::string error;
  ASSERT_TRUE(ApplyLineOptions(p.invocation.line, &config, &error)) << error;
  // The configuration stores positions in lists of choices, not the values themselves: 19200 baud
  // becomes 1, odd parity 1, 7 data bits 0 and 2 stop bits 1.
  EXPECT_EQ(config.comConfig->baudRateIndex, 1);
  EXPECT_EQ(config.comConfig->parityIndex, 1);
  EXPECT_EQ(config.comConfig->byteSizeIndex, 0);
  EXPECT_EQ(config.comConfig->stopBitsIndex, 1);
  EXPECT_TRUE(config.comConfig->modem);
  EXPECT_EQ(config.comConfig->modemConfig->linkMode, 0);
  // The number stays text all the way, which keeps its leading zero; the dial prefix and the
  // closing carriage return are added around it.
  EXPECT_STREQ(config.comConfig->modemConfig->dialCommand, "ATD0123\r");
  EXPECT_EQ(config.timing->ackTimeout, 7);
  EXPECT_EQ(config.timing->responseTimeout, 5000) << "others keep their defaults";

  struct FastRow {
    std::vector<std::string> args;
    int idleSleep, pollInterval, maxPolls;
  };
  // --fast polls five times as often but allows five times as many polls, so the product stays the
  // same: 10 * 1200 and 2 * 6000 are both 12000. Overriding only pollInterval with 5 leaves
  // maxPolls at 6000 and raises the product to 30000.
  const FastRow fastRows[] = {
      {{"ping"}, 100, 10, 1200},
      {{"--fast", "ping"}, 1, 2, 6000},
      {{"--fast", "--timing", "pollInterval=5", "ping"}, 1, 5, 6000},  // a timing value wins
  };
  for (const FastRow& row : fastRows) {
    Parsed fast = Parse(row.args);
    ASSERT_TRUE(fast.ok) << fast.error;
    // A new configuration for each row, so that the values a --fast row sets cannot carry over
    // into the next one.
    ConfigData fastConfig;
    ASSERT_TRUE(ApplyLineOptions(fast.invocation.line, &fastConfig, &error)) << error;
    EXPECT_EQ(fastConfig.timing->idleSleep, row.idleSleep) << row.args[0];
    EXPECT_EQ(fastConfig.timing->pollInterval, row.pollInterval) << row.args[0];
    EXPECT_EQ(fastConfig.timing->maxPolls, row.maxPolls) << row.args[0];
  }

  // Pins the number of timing names, so adding or removing one means changing this figure too. The
  // loop below then proves that each listed name can be set.
  EXPECT_EQ(TimingNames().size(), 19u);
  TimingData timing;
  for (const auto& name : TimingNames()) {
    EXPECT_TRUE(ApplyTiming(&timing, name + "=1", &error)) << name;
  }
  EXPECT_EQ(timing.modemHangupTimeout, 1);
}

TEST(CliCommandLine, ComPortNames) {
  // The result is zero-based, one less than the number in the name, which leaves -1 free to mean
  // that the path is no COM port name.
  EXPECT_EQ(ComPortNumber("COM1"), 0);
  EXPECT_EQ(ComPortNumber("COM12"), 11);
  // Only the exact form counts: upper case, a number from 1 without leading zeros, and nothing
  // after it.
  for (const char* path : {"COM0", "COM", "/dev/ttyS0", "COM01", "com1", "COM1x"}) {
    EXPECT_EQ(ComPortNumber(path), -1) << path;
  }
}

// Sets just the result class and the code; the station's error class and error code keep their
// defaults, so refusals are built with FromPacked instead.
Outcome Make(int result, uint32_t code = 0) {
  Outcome outcome;
  outcome.result = result;
  outcome.code = code;
  return outcome;
}

TEST(CliReport, DescribesCodesByClass) {
  const Outcome repeats = Make(kiv::kResultFailed, kiv::kErrRequestRepeats);
  EXPECT_EQ(DescribeFailure(repeats),
            "result class 1 (FAILED): REQUEST_REPEATS (282, 0x011A): no sending of the request "
            "was acknowledged");
  EXPECT_EQ(OutcomeJson(repeats)["codeName"], "REQUEST_REPEATS");

  // Result class 2 carries the system's code, except the serial waits' own.
  const Outcome missing = Make(kiv::kResultSystem, 2);
  EXPECT_TRUE(IsSystemCode(missing.result, missing.code));
  // Only the start of the description is compared, because the wording after the system code is
  // not fixed here.
  EXPECT_NE(DescribeFailure(missing).find("system code 2: "), std::string::npos);
  EXPECT_EQ(OutcomeJson(missing)["systemCode"], true);
  EXPECT_FALSE(IsSystemCode(kiv::kResultSystem, kiv::kErrWriteTimeout));
  EXPECT_FALSE(IsSystemCode(kiv::kResultFailed, kiv::kErrTerminated));

  // The packed form carries the result class above the low 16 bits, then one byte of error class
  // and one of error code: 0x00048104 splits into 4, 0x81 and 0x04.
  const Outcome refused = FromPacked(0x00048104);
  EXPECT_EQ(refused.result, 4);
  EXPECT_EQ(refused.errorClass, 0x81);
  EXPECT_EQ(refused.errorCode, 0x04);
  EXPECT_EQ(DescribeFailure(refused),
            "result class 4 (REFUSED): the station refused with error class 0x81, error code "
            "0x04");
  // With result class 1 on top, the low half 0x0508 comes out as the library code kErrNoBlock,
  // where class 4 gave a station's error pair.
  const Outcome noBlock = FromPacked(0x00010508);
  EXPECT_EQ(noBlock.result, 1);
  EXPECT_EQ(noBlock.code, kiv::kErrNoBlock);
  EXPECT_TRUE(FromPacked(0).Ok());
}

TEST(CliReport, ExitStatusIsTheResultClassOrInterrupted) {
  EXPECT_EQ(ExitStatusFor(Make(0), false), 0);
  for (int result : {1, 2, 3, 4, 5, 8, 16}) EXPECT_EQ(ExitStatusFor(Make(result), false), result);
  EXPECT_EQ(ExitStatusFor(Make(8), true), kExitInterrupted);
  // An interruption outranks even a success, so a script can tell a run that was cut short from
  // one that finished.
  EXPECT_EQ(ExitStatusFor(Make(0), true), kExitInterrupted);
}

// An SD2 frame from hex, with LE, LEr and the FCS set right.
std::vector<uint8_t> Sd2(const std::string& text) {
  std::vector<uint8_t> frame = Hex(text);
  // LE counts from DA up to the byte before the FCS. The six bytes left out are the four of the
  // start header, the FCS and the end delimiter, so a 23-byte frame gets 17. The text must already
  // hold placeholders for the lengths and the FCS, or real bytes are overwritten.
  frame[1] = frame[2] = static_cast<uint8_t>(frame.size() - 6);
  unsigned sum = 0;
  // The FCS is the sum of the bytes that LE counts, modulo 256; the cast below drops the carry.
  for (size_t i = 4; i < frame.size() - 2; ++i) sum += frame[i];
  frame[frame.size() - 2] = static_cast<uint8_t>(sum);
  return frame;
}

TEST(CliProgress, FiguresTellBytesRateAndTimeLeft) {
  // A total of 0 means unknown. The size is then estimated from the percentage, as 500 bytes at 50
  // percent give ~1000, or shown as "?" when that is 0 too. Time left is the remainder over the
  // rate: 3072 bytes at 1024 a second give 0:03. Without elapsed time there is no rate, and
  // without a total no time left.
  struct Case {
    uint64_t done, total;
    int percent;
    double elapsed;
    const char* figures;
  } cases[] = {
      {1024, 4096, 25, 1.0, "1.0 KiB / 4.0 KiB  1.0 KiB/s  0:03 left"},
      {500, 0, 50, 2.0, "500 B / ~1000 B  250 B/s  0:02 left"},  // total from the percentage
      {0, 0, 0, 0.0, "0 B / ?"},
      {3 << 20, 3 << 20, 100, 120.0, "3.0 MiB / 3.0 MiB  25.6 KiB/s  0:00 left"},
      {90000, 0, 0, 100.0, "87.9 KiB / ?  900 B/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressFigures(c.done, c.total, c.percent, c.elapsed), c.figures) << c.figures;
  }
}

TEST(CliProgress, BarIsClampedToItsCells) {
  EXPECT_EQ(ProgressBar(0, 10), "[----------]   0%");
  // 55 percent of ten cells is 5.5, and the bar rounds down to five, so a cell fills only once it
  // is fully earned.
  EXPECT_EQ(ProgressBar(55, 10), "[#####-----]  55%");
  EXPECT_EQ(ProgressBar(100, 10), "[##########] 100%");
  EXPECT_EQ(ProgressBar(250, 4), "[####] 100%");
  EXPECT_EQ(ProgressBar(-3, 4), "[----]   0%");
}

// Feeds the chunks one by one into the same assembler, which appends each completed frame to the
// list. It is taken by reference so that the caller can still ask afterwards what was left
// unfinished.
std::vector<std::vector<uint8_t>> Assemble(FrameAssembler& assembler,
                                           const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& chunk : chunks) assembler.Feed(chunk.data(), chunk.size(), &frames);
  return frames;
}

TEST(CliTrace, PutsChunksBackTogetherIntoFrames) {
  const std::vector<uint8_t> poll = Hex("10 02 00 5C 5E 16");
  // A read answer delivered as four start bytes and the rest.
  const std::vector<uint8_t> answer =
      Sd2("68 00 00 68 00 02 08 32 03 00 00 12 34 00 02 00 00 00 00 04 01 00 16");
  FrameAssembler assembler(false);
  // The five chunks do not map one to one onto the five frames: the four start bytes complete
  // nothing, and the last chunk yields two, the noise and the acknowledgement that ends it.
  const auto frames = Assemble(assembler, {{0xE5},
                                           poll,
                                           {answer.begin(), answer.begin() + 4},
                                           {answer.begin() + 4, answer.end()},
                                           Hex("00 41 42 E5")});
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], std::vector<uint8_t>{0xE5});
  EXPECT_EQ(frames[1], poll);
  EXPECT_EQ(frames[2], answer);
  EXPECT_EQ(frames[3], Hex("00 41 42")) << "noise up to the next frame start";
  EXPECT_EQ(frames[4], std::vector<uint8_t>{0xE5});
  EXPECT_TRUE(assembler.Flush().empty());

  // In CRC mode two bytes follow the end delimiter.
  FrameAssembler crc(true);
  std::vector<uint8_t> withCrc = answer;
  withCrc.push_back(0x12);
  // The first chunk ends after one of the two trailing bytes, so no frame may come out until 0x34
  // arrives. Their values are arbitrary; the assembler only counts them.
  const auto crcFrames = Assemble(crc, {withCrc, {0x34}});
  ASSERT_EQ(crcFrames.size(), 1u);
  EXPECT_EQ(crcFrames[0].size(), answer.size() + 2);
}

TEST(CliTrace, DescribesFramesAndTheirFaults) {
  EXPECT_EQ(DescribeFrame({0xE5}, false, false), "SC short acknowledgement");
  EXPECT_EQ(DescribeFrame(Hex("10 02 00 5C 5E 16"), true, false), "SD1 poll DA=2 SA=0 FC=0x5C");
  EXPECT_EQ(DescribeFrame(Hex("10 02 00 49 4B 16"), true, false),
            "SD1 FDL status request DA=2 SA=0 FC=0x49");
  // The right FCS is 0x5E, the sum of 02, 00 and 5C, so 0x5F is off by one.
  EXPECT_NE(DescribeFrame(Hex("10 02 00 5C 5F 16"), true, false).find("FCS WRONG"),
            std::string::npos);
  // A read request of one item with address length 8.
  const auto request =
      Sd2("68 00 00 68 02 00 6C 32 01 00 00 12 34 00 0C 00 00 04 01 12 08 01 02 03 04 05 06 07 08 "
          "00 16");
  // The 12 parameter bytes are the function 04, the item count 01 and the ten bytes of the item.
  EXPECT_EQ(DescribeFrame(request, true, false),
            "SD2 DA=2 SA=0 FC=0x6C; PDU type 1 (request) ref 0x1234 par 12 data 0; read "
            "variables, 1 item");
  auto answer = Sd2("68 00 00 68 00 02 08 32 03 00 00 12 34 00 02 00 00 81 04 04 01 00 16");
  // Sd2 has just set a correct FCS, so one flipped bit spoils it. The contents must still be
  // decoded, with the fault added to the last part.
  answer[answer.size() - 2] ^= 1;
  EXPECT_EQ(DescribeFrameParts(answer, false, false),
            (std::vector<std::string>{
                "SD2 DA=0 SA=2 FC=0x08", "PDU type 3 (ack with data) ref 0x1234 par 2 data 0",
                "error class 0x81 code 0x04", "read variables, 1 item FCS WRONG"}));
  // The announced length 0x11 is 17, and the six framing bytes bring the expected size to 23.
  EXPECT_EQ(DescribeFrame(Hex("68 11 11 68 00"), false, false), "SD2 incomplete, 5 of 23 bytes");
  EXPECT_EQ(DescribeFrame(Hex("41 54 0D"), true, false), "text \"AT\\r\"");
  EXPECT_EQ(DescribeFrame(Hex("00 01"), false, false), "noise, 2 bytes");
}

TEST(CliTrace, TracerWritesEveryFrameAndFlushesWhatTheOtherSideLeft) {
  std::vector<std::string> lines;
  FrameTracer tracer(false, [&](const std::string& line) { lines.push_back(line); });
  const auto poll = Hex("10 02 00 5C 5E 16");
  // The vector behind data() is gone once this call returns, yet its bytes are written out later,
  // so the tracer has to keep its own copy.
  tracer.OnBytes(false, Hex("68 0F 0F 68").data(), 4);  // cut off: never completed
  // Traffic in the other direction ends the unfinished frame, which is why the cut-off bytes come
  // out first, as lines[0], and the trace keeps its order in time.
  tracer.OnBytes(true, poll.data(), poll.size());
  tracer.OnBytes(false, Hex("E5").data(), 1);
  tracer.Flush();
  ASSERT_EQ(lines.size(), 3u);
  // Time, direction, offset, bytes padded to a full row, the decoding.
  EXPECT_NE(lines[0].find(" ms <- 0000  68 0F 0F 68 "), std::string::npos) << lines[0];
  // The row has room for 16 bytes of three columns each. Ten are missing after the six of the
  // poll, which makes 30 spaces, and two more separate the decoding.
  EXPECT_NE(lines[1].find(" ms -> 0000  10 02 00 5C 5E 16" + std::string(32, ' ') +
                          "SD1 poll DA=2 SA=0 FC=0x5C"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" ms <- 0000  E5 "), std::string::npos) << lines[2];
}

// On a terminal the trace keeps to its width: the decoding goes under the
// bytes at 80 columns, eight bytes a row at 60; piped, the rows stay whole.
TEST(CliTrace, OnATerminalEveryRowFitsItsWidth) {
  const std::vector<uint8_t> frame = {0x68, 0x19, 0x19, 0x68, 0x02, 0x00, 0x6C, 0x32,
                                      0x01, 0x00, 0x00, 0x5F, 0xFF, 0x00, 0x0C, 0x00,
                                      0x00, 0x04, 0x01, 0x10, 0x08, 0x00, 0x01, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x16};
  const auto parts = DescribeFrameParts(frame, true, false);
  ASSERT_GE(parts.size(), 2u);
  // A width of 0 stands for output that is not a terminal and turns the wrapping off.
  const auto whole = FrameTracer::Lines(0.3, true, frame, parts, 0);
  EXPECT_GT(whole[0].size(), 80u) << "piped: the decoding beside the bytes";
  for (const size_t width : {80u, 60u}) {
    const auto lines = FrameTracer::Lines(0.3, true, frame, parts, width);
    std::string all;
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), width) << width << ": " << line;
      all += line + "\n";
    }
    for (const auto& part : parts) {
      // Every word of the decoding is still there.
      for (size_t at = 0; at < part.size();) {
        // Wrapping may break a part at any space, so the words are looked up one at a time. After
        // the last word find returns npos, which min turns into the end of the part.
        const size_t end = std::min(part.find(' ', at), part.size());
        EXPECT_NE(all.find(part.substr(at, end - at)), std::string::npos) << width << "\n" << all;
        at = end + 1;
      }
    }
    EXPECT_NE(all.find(width == 80 ? "0010  00 04 01 10" : "0008  01 00 00 5F"), std::string::npos)
        << width << "\n"
        << all;
  }
}

TEST(CliTrace, LongFramesWrapAsAHexDumpWithTheHeaderBeside) {
  // Each byte equals its own index, so the first byte of a row must match the offset printed
  // before it.
  std::vector<uint8_t> frame(40);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  const auto lines = FrameTracer::Lines(12.5, true, frame, {"first", "second", "third", "fourth"});
  ASSERT_EQ(lines.size(), 4u) << "three rows of bytes, a fourth for the last part";
  // rfind with position 0 can match only at the start, so comparing its result with 0 tests for a
  // prefix.
  EXPECT_EQ(lines[0].rfind("     12.5 ms -> 0000  00 01 02", 0), 0u) << lines[0];
  const std::string indent(lines[0].find("0000"), ' ');
  EXPECT_EQ(lines[1].rfind(indent + "0010  10 11", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind(indent + "0020  20 21 22 23 24 25 26 27 ", 0), 0u) << lines[2];
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].find(i == 0   ? "first"
                            : i == 1 ? "second"
                                     : "third"),
              lines[0].find("first"))
        << "the parts stand in one column";
  }
  // The bytes are used up after 16, 16 and 8, so this row is blank up to the column of the parts.
  EXPECT_EQ(lines[3], std::string(lines[0].find("first"), ' ') + "fourth");
}

}  // namespace
}  // namespace kivcli
