/*
 * Declares the tool's command line on a CLI11 app, checks what was parsed, and turns the line
 * options into a ConfigData. DeclareCommandLine binds options to fields of one Invocation, which
 * the parse then fills, and each subcommand's callback records its name there. CheckInvocation
 * comes next and refuses bad combinations before a port or file is put to use. ApplyLineOptions
 * relies on that check: it maps settings to table indexes and layers the timing values, with
 * ApplyTiming for single values and ApplyOverallTimeout for the total. One table of timing members
 * serves help text, parsing and error messages.
 */
#include "CliOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "CliHex.h"
#include "CliScan.h"
#include "CliValues.h"
#include "CliVariables.h"

namespace kivcli {

namespace {

// Pairs the name typed after --timing with a pointer to the TimingData member it sets, so that one
// loop can serve every name without a branch for each.
struct TimingMember {
  const char* name;
  TimingValue TimingData::*member;
};

// A TimingData member can be set by --timing only if it has a row here. The row order is also the
// order of TimingNames, of the --timing help and of the list in the unknown-name error.
const TimingMember kTimingMembers[] = {
    {"idleSleep", &TimingData::idleSleep},
    {"lockTimeout", &TimingData::lockTimeout},
    {"ackTimeout", &TimingData::ackTimeout},
    {"responseTimeout", &TimingData::responseTimeout},
    {"pollInterval", &TimingData::pollInterval},
    {"maxPolls", &TimingData::maxPolls},
    {"maxPollTimeouts", &TimingData::maxPollTimeouts},
    {"maxRequestRepeats", &TimingData::maxRequestRepeats},
    {"maxResponseRepeats", &TimingData::maxResponseRepeats},
    {"bodyTimeout", &TimingData::bodyTimeout},
    {"spareTimeout", &TimingData::spareTimeout},
    {"sendTimeout", &TimingData::sendTimeout},
    {"statusTimeout", &TimingData::statusTimeout},
    {"maxStatusTimeouts", &TimingData::maxStatusTimeouts},
    {"modemStatusTimeout", &TimingData::modemStatusTimeout},
    {"modemResponseTimeout", &TimingData::modemResponseTimeout},
    {"modemPollInterval", &TimingData::modemPollInterval},
    {"modemConnectTimeout", &TimingData::modemConnectTimeout},
    {"modemHangupTimeout", &TimingData::modemHangupTimeout},
};

// The position is the value stored as parityIndex: none 0, odd 1, even 2. ApplyLineOptions loops
// over exactly three entries, so a change here needs one there too.
const char* const kParities[] = {"none", "odd", "even"};

// Binds each option straight to a field of *line, which therefore has to outlive the parse. The
// defaults shown in the help are captured here, so *line must already hold them when this runs.
void DeclareLineOptions(CLI::App& app, LineOptions* line) {
  // ListLineOptionsInHelp finds options by the group names "Line" and "Output". If one is renamed
  // here alone, its options drop out of the subcommands' help.
  const char* group = "Line";
  app.add_option("--port", line->port,
                 "The line: a device path (/dev/ttyUSB0) or COMn, or a device server on the "
                 "network, tcp://HOST:PORT for its raw port or rfc2217://HOST:PORT for Telnet "
                 "with the COM port option (e.g. --port tcp://192.0.2.10:4001); without it "
                 "the tool starts an embedded simulated station on a pseudo-terminal")
      ->group(group);
  // The parser only makes sure that this and the other serial settings have the right type. Which
  // values are allowed is decided in CheckInvocation, so a new baud rate or data size has to be
  // accepted there as well.
  app.add_option("--baud", line->baud, "Baud rate: 9600, 19200, 38400, 57600 or 115200")
      ->capture_default_str()
      ->group(group);
  app.add_option("--parity", line->parity, "Parity: none, odd or even")
      ->capture_default_str()
      ->group(group);
  app.add_option("--data-bits", line->dataBits, "Data bits: 7 or 8")
      ->capture_default_str()
      ->group(group);
  app.add_option("--stop-bits", line->stopBits, "Stop bits: 1 or 2")
      ->capture_default_str()
      ->group(group);
  app.add_option("--master", line->master, "The master's own station address (0..254)")
      ->capture_default_str()
      ->group(group);
  app.add_option("--station", line->station, "Address of the station to talk to (0..254)")
      ->capture_default_str()
      ->group(group);
  app.add_flag("--modem", line->modem, "The line runs through a Hayes modem")->group(group);
  app.add_option("--dial", line->dial, "Number the modem dials")->group(group);
  app.add_flag("--crc", line->crc, "CRC mode on the modem line (no polls, CRC-16 on frames)")
      ->group(group);
  // The help text states the arithmetic of ApplyOverallTimeout, so the two have to change
  // together.
  app.add_option("--timeout", line->timeout,
                 "Longest wait in ms for a silent station: sets ackTimeout to MS / "
                 "maxRequestRepeats, responseTimeout (modemResponseTimeout on a modem line) to "
                 "MS / (maxPollTimeouts + 1), statusTimeout (modemStatusTimeout) to MS / "
                 "(maxStatusTimeouts + 1), and bodyTimeout and sendTimeout to at most MS; "
                 "values given by --timing stay")
      ->group(group);
  app.add_flag("--fast", line->fast,
               "Fast timing for one-off jobs: idleSleep=1 pollInterval=2 maxPolls=6000 in place "
               "of 100, 10 and 1200 (a station is still polled for 12 s; --timing values apply "
               "on top)")
      ->group(group);
  std::string names;
  for (const auto& entry : kTimingMembers) names += std::string(" ") + entry.name;
  // Repeatable options take one value each, so that after a subcommand they
  // leave its ITEM or NAME alone (kiv read --timing ackTimeout=200 ITEM).
  app.add_option("--timing", line->timings,
                 "A timing value in ms or as a count, by name, e.g. pollInterval=5 "
                 "(repeatable). Names:" +
                     names)
      ->allow_extra_args(false)
      ->group(group);
  const char* output = "Output";
  app.add_flag("--trace", line->trace,
               "Print every frame on the line with its direction, in hex with a decoding")
      ->group(output);
  app.add_flag("--json", line->json, "Print the results as JSON for scripts")->group(output);
  const char* sim = "Embedded station (without --port)";
  app.add_option("--sim-block", line->simBlocks,
                 "Preload a block into the embedded station: NAME=FILE (repeatable)")
      ->allow_extra_args(false)
      ->group(sim);
  app.add_option("--sim-vars", line->simVars,
                 "Preload variables into the embedded station from a file of lines "
                 "\"address-hex value-hex [transport-size]\"")
      ->group(sim);
  app.add_option("--sim-pace", line->simPace,
                 "Pace the embedded station at this baud rate (0: as fast as it can)")
      ->group(sim);
}

// The line options are the tool's: a subcommand's --help lists them too,
// below its own, for every subcommand that opens a line.
void ListLineOptionsInHelp(CLI::App& app) {
  // The pointers belong to the app and are used only while the text is built below. Options of the
  // embedded station's group are left out on purpose by the two group tests.
  std::vector<const CLI::Option*> line, output;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group() == "Line") line.push_back(option);
    if (option->get_group() == "Output") output.push_back(option);
  }
  CLI::Formatter formatter;
  const std::string text =
      formatter.make_group("Line options (before or after the subcommand)", false, line) +
      formatter.make_group("Output", false, output);
  // With an empty filter CLI11 returns every declared subcommand; the call without an argument
  // would return just those parsed, which are none at this point.
  for (CLI::App* command : app.get_subcommands({})) {
    const std::string& name = command->get_name();
    if (name == "plot" || name == "ports") continue;
    // Passed as a function, the text is shown in addition to a footer string that a subcommand
    // such as read or scan has set; a string would replace it. The lambda copies the text because
    // the local one is gone by the time help is printed.
    command->footer([text] { return text; });
  }
}

}  // namespace

// Works in a fixed order: settings that subcommands inherit come first, then the subcommands, and
// the shared help last. The app keeps pointers into *inv, so *inv must stay in place until parsing
// is over.
void DeclareCommandLine(CLI::App& app, Invocation* inv) {
  app.description(
      "Master side of a serial link to controller stations: runs one job against a station.\n"
      "Without --port every command runs against an embedded simulated station.");
  app.footer(
      "Exit status: 0 success; 1, 2, 3, 4, 5 or 8 the job's result class (1 failed, 2 system "
      "call, 3 no frame in time, 4 refused by the station, 5 rest of an answer late, 8 "
      "terminated); 9 read or write ran but an item failed (its return code is not 0xFF); 16 "
      "modem dial abandoned; 64 bad arguments; 70 internal error; 130 "
      "interrupted with Ctrl-C.");
  app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION);
  // Exactly one subcommand is needed, so after a successful parse inv->command names one job.
  app.require_subcommand(1, 1);
  // Lets an option that a subcommand does not know go to the tool, which is why "kiv read --port X
  // ITEM" works as well as "kiv --port X read ITEM". CLI11 copies this setting into a subcommand
  // when it is created, so the line has to stand before the first add_subcommand.
  app.fallthrough();
  DeclareLineOptions(app, &inv->line);
  app.set_help_all_flag("--help-all", "Help for the tool and every subcommand");

  // Adds a subcommand whose callback stores its name in inv->command, the string the later checks
  // compare with. The callback keeps the bare pointer, so a name must live until the parse is
  // done; string literals do.
  auto sub = [&](const char* name, const char* help) {
    CLI::App* command = app.add_subcommand(name, help);
    command->callback([inv, name] { inv->command = name; });
    return command;
  };

  sub("ping", "Ask the station whether it answers (link status, bare result class)");
  sub("status", "Read the station's FDL status byte");

  app.add_option("--tags", inv->tags,
                 "The tag file (TOML) that names items for read, write, watch and plot; "
                 "default $KIV_TAGS, else $XDG_CONFIG_HOME/kiv/tags.toml or "
                 "~/.config/kiv/tags.toml when it exists")
      ->group("Output");

  CLI::App* read = sub("read", "Read variables");
  read->add_option("items", inv->items,
                   "Items: item bytes as hex (item spec, address length, address, e.g. "
                   "\"10 08 00 01 00 00 00 00 00 00\") or a tag's name")
      ->required();
  read->footer(
      "Each value is decoded by its transport size (3 bit, 4 unsigned, 5 signed, 7 real, 9 "
      "text, else hex) or by the tag's type and scale, with the raw bytes beside. An item the "
      "station answers with a return code other than 0xFF (e.g. 0x0A: no such variable) makes "
      "the exit status 9.");

  CLI::App* write = sub("write", "Write variables");
  write
      ->add_option("pairs", inv->items,
                   "ITEM VALUE pairs: ITEM as for read, VALUE as TYPE:VALUE (real:21.5, "
                   "int16:-3, uint32:7, bit:1, text:ON, hex:4/00 2A), as TS/HEX[/LENGTH], or "
                   "plain for a tag with a type; or ITEMs alone with --int and the like")
      ->required();
  for (const char* flag : {"int", "uint", "real", "bit", "text", "hex"}) {
    const std::string name = std::string("--") + flag;
    write
        ->add_option_function<std::string>(
            name,
            [inv, flag](const std::string& value) {
              inv->typedValues.push_back({flag, value});
            },
            std::string("A value for the next ITEM as ") + flag +
                (std::string(flag) == "hex" ? " (TS/HEX[/LENGTH])"
                                            : " (int, uint: 16 bits; real: 32 bits)"))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  write->add_flag("--force", inv->force,
                  "Send a value of another type than its tag's (e.g. int16:5 to a real32 tag) "
                  "as given");
  write->footer(
      "Numbers go big-endian, as on the wire. A mistyped value is refused with an example of "
      "the right form; so is a value of another type than its tag's (unless --force) and one "
      "outside the tag's min and max. A station's answer other than 0xFF for an item makes the "
      "exit status 9.");

  CLI::App* upload = sub("upload", "Upload a block from the station");
  upload->add_option("name", inv->blockName, "Name of the block")->required();
  // Upload and download share inv->file: here it is the target, for download the source. Code that
  // reads it has to look at inv->command first.
  upload->add_option("-o,--out", inv->file, "Write the block into this file");
  upload->add_flag("--hmi", inv->hmi, "With --out: use the HMI file call instead of the file call");
  upload->add_flag("--raw", inv->raw, "Without --out: raw bytes to standard output");

  CLI::App* download = sub("download", "Download a block into the station");
  download->add_option("name", inv->blockName, "Name of the block")->required();
  auto* in = download->add_option("-i,--in", inv->file, "The file to download");
  auto* data = download->add_option("--data", inv->data, "The bytes to download, as hex");
  // Allows at most one of --in and --data. That at least one is given is checked in
  // CheckInvocation, because the parser has no rule for it here.
  in->excludes(data);
  data->excludes(in);
  download->add_flag("--target-driven", inv->targetDriven,
                     "Target-driven download (the station asks for each segment); "
                     "default master-driven");
  download
      ->add_option("--length-text", inv->lengthText,
                   "Length text of the begin request: hmi (12 digits, the HMI calls), file "
                   "(6 digits, the file calls; needs --in) or none")
      ->check(CLI::IsMember({"hmi", "file", "none"}))
      ->capture_default_str();

  sub("start", "Start the station's program");
  sub("stop", "Stop the station's program");

  CLI::App* associate = sub("associate", "Establish the association (setup exchange)");
  associate->add_option("--setup-byte", inv->setupByte, "Proposed setup byte")
      ->check(CLI::Range(0, 255));
  associate->add_option("--value1", inv->setupValues[0], "Proposed setup value 1")
      ->check(CLI::Range(0, 65535));
  associate->add_option("--value2", inv->setupValues[1], "Proposed setup value 2")
      ->check(CLI::Range(0, 65535));
  associate->add_option("--value3", inv->setupValues[2], "Proposed setup value 3")
      ->check(CLI::Range(0, 65535));

  CLI::App* universal = sub("universal", "Send a universal request of your own bytes");
  universal->add_option("parameters", inv->parameters, "Parameter bytes, hex")->required();
  universal->add_option("data", inv->dataBytes, "Data bytes, hex");

  CLI::App* de2 = sub("de2", "Send a DE2 function request");
  // The same two fields serve universal and de2, so inv->command alone tells which request the
  // bytes are meant for.
  de2->add_option("parameters", inv->parameters,
                  "Parameter bytes after the leading 0x00 the library puts in front, hex")
      ->required();
  de2->add_option("data", inv->dataBytes, "Data bytes, hex");

  CLI::App* demo = sub("demo",
                       "A short session against the embedded station: ping, status, read, "
                       "write, upload into a file, download it back, start and stop");
  demo->add_option("--dir", inv->demoDir, "Folder for the demo's file (default: a temporary one)");

  CLI::App* scan = sub("scan",
                       "Ask every station address (or a range) for its link status and list the "
                       "stations that answered");
  scan->add_option("range", inv->scanRange, "Addresses N or FROM-TO, e.g. 2-10 (default 0-254)");
  scan->add_option("--from", inv->scanFrom, "First address to ask")->capture_default_str();
  scan->add_option("--to", inv->scanTo, "Last address to ask")->capture_default_str();
  scan->footer(
      "Each address gets one attempt of --timeout ms (default 50); the master's own address is "
      "skipped. Exit status 0 when a station answered, 1 when none did.");
  sub("ports",
      "List the serial adapters: device, stable names from /dev/serial/by-id, vendor and model "
      "where the system gives them");

  // Takes the same helper as the subcommands above, so the commands declared there record their
  // names in the same way. It must come before the next call, which adds the shared help only to
  // subcommands that exist by then.
  DeclareWatchCommands(sub, inv);
  ListLineOptionsInHelp(app);
}

// Stops at the first problem and writes *error only through the failing check. The invocation
// itself is not changed: values parsed here are thrown away and worked out again where they are
// used.
bool CheckInvocation(const Invocation& inv, std::string* error) {
  const LineOptions& line = inv.line;
  // Both addresses are unsigned, so the upper limit is the one test needed; 254 passes and 255 is
  // refused.
  if (line.master > 254 || line.station > 254) {
    *error = "station addresses are 0..254";
    return false;
  }
  // A negative index marks a rate the library does not have. ApplyLineOptions stores the index
  // without testing it again, so this check has to come first.
  if (kiv::BaudRateIndex(line.baud) < 0) {
    *error = "--baud must be 9600, 19200, 38400, 57600 or 115200";
    return false;
  }
  if (line.parity != "none" && line.parity != "odd" && line.parity != "even") {
    *error = "--parity must be none, odd or even";
    return false;
  }
  if (line.dataBits != 7 && line.dataBits != 8) {
    *error = "--data-bits must be 7 or 8";
    return false;
  }
  if (line.stopBits != 1 && line.stopBits != 2) {
    *error = "--stop-bits must be 1 or 2";
    return false;
  }
  // Both options act on the modem configuration, which ApplyLineOptions touches only with --modem;
  // without this test they would be dropped silently.
  if ((line.crc || !line.dial.empty()) && !line.modem) {
    *error = "--crc and --dial need --modem";
    return false;
  }
  // The dial command adds five bytes to the number: "ATD", the carriage return and the terminating
  // null. The number 123 becomes "ATD123\r" and takes 8 bytes. A longer number would be cut by
  // snprintf and lose its carriage return.
  if (line.dial.size() > ModemConfigData::kTextSize - 5) {
    *error = "--dial: the number is too long";
    return false;
  }
  // -1 passes because it is the default for "not given". The upper limit is what lets
  // ApplyOverallTimeout narrow the value to int32_t without loss.
  if (line.timeout < -1 || line.timeout > INT32_MAX) {
    *error = "--timeout must be 0..2147483647 ms";
    return false;
  }
  // The assignments are tried on a throwaway TimingData, so a wrong name or number is reported
  // before a real configuration exists.
  TimingData scratch;
  for (const auto& assignment : line.timings) {
    if (!ApplyTiming(&scratch, assignment, error)) return false;
  }
  if (inv.command == "scan") {
    // Whether --from or --to was given is told by a difference from the defaults 0 and 254, so
    // these numbers have to match the initial values in Invocation.
    if (!inv.scanRange.empty() && (inv.scanFrom != 0 || inv.scanTo != 254)) {
      *error = "scan takes a range or --from/--to, not both";
      return false;
    }
    // The two bounds are not used further; the call is made for its verdict and its error text.
    uint32_t first = 0, last = 0;
    if (!ParseScanRange(inv.scanRange, inv.scanFrom, inv.scanTo, &first, &last, error))
      return false;
  }
  const bool watching = inv.command == "watch" || inv.command == "plot";
  if (watching && !CheckWatchCommands(inv, error)) return false;
  // The items are resolved once more where they are used; here only checked,
  // so that nothing is opened for a command that cannot run.
  if ((inv.command == "read" || inv.command == "write") && !CheckVariables(inv, error)) {
    return false;
  }
  // One buffer serves all three strings, since only their form as hex matters here. The check does
  // not depend on the command: a field that the chosen subcommand does not declare is still at its
  // empty default.
  std::vector<uint8_t> bytes;
  for (const std::string* hex : {&inv.data, &inv.parameters, &inv.dataBytes}) {
    if (!ParseHex(*hex, &bytes, error)) return false;
  }
  // With --port no embedded station is started, so options that fill or pace it would have no
  // effect; they are refused rather than ignored.
  if (!line.port.empty() &&
      (!line.simBlocks.empty() || !line.simVars.empty() || line.simPace != 0)) {
    *error = "the --sim-* options are for the embedded station, which --port replaces";
    return false;
  }
  if (inv.raw && (line.json || !inv.file.empty())) {
    *error = "upload --raw writes the bytes to standard output: not with --json or --out";
    return false;
  }
  // --hmi picks between two calls that both write a file, so it means nothing when there is no
  // file to write.
  if (inv.command == "upload" && inv.hmi && inv.file.empty()) {
    *error = "upload --hmi needs --out";
    return false;
  }
  if (inv.command == "upload" || inv.command == "download") {
    if (inv.blockName.empty() || inv.blockName.size() > 255) {
      *error = "the block name must have 1 to 255 characters";
      return false;
    }
  }
  if (inv.command == "download") {
    if (inv.file.empty() && inv.data.empty()) {
      *error = "download needs --in FILE or --data HEX";
      return false;
    }
    if (inv.lengthText == "file" && inv.file.empty()) {
      *error = "--length-text file needs --in FILE";
      return false;
    }
  }
  return true;
}

// The list is built on the first call and kept for the rest of the run, so the reference stays
// valid and callers may hold on to it.
const std::vector<std::string>& TimingNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const auto& entry : kTimingMembers) list.emplace_back(entry.name);
    return list;
  }();
  return names;
}

// Looks the name up first and the value second, so "ackTimeout" without "=" gets the message about
// the value, and "foo=5" gets the list of known names. *timing is changed only on success. Giving
// a name twice is no error: the later assignment overwrites the earlier.
bool ApplyTiming(TimingData* timing, const std::string& assignment, std::string* error) {
  const size_t equals = assignment.find('=');
  // Without an "=", equals is npos and substr returns the whole text, so the name can still be
  // matched.
  const std::string name = assignment.substr(0, equals);
  for (const auto& entry : kTimingMembers) {
    if (name != entry.name) continue;
    uint32_t value = 0;
    // The test for npos has to come first: npos + 1 wraps to 0, and the whole assignment would be
    // parsed as the number.
    if (equals == std::string::npos ||
        !ParseNumber(assignment.substr(equals + 1), INT32_MAX, &value)) {
      *error = "--timing " + assignment + ": the value must be a number 0..2147483647";
      return false;
    }
    // The limit INT32_MAX given to ParseNumber makes this cast lossless and keeps negative values
    // out.
    timing->*entry.member = static_cast<int32_t>(value);
    return true;
  }
  *error = "--timing " + assignment + ": unknown name; known are";
  for (const auto& entry : kTimingMembers) *error += std::string(" ") + entry.name;
  return false;
}

// The timing layers go on in a fixed order, each over the one before: the constructor's values,
// --fast, --timing, --timeout. With --fast --timing pollInterval=5 the interval is first 2 and
// then 5. On failure *config may already be partly changed and should not be used.
bool ApplyLineOptions(const LineOptions& line, ConfigData* config, std::string* error) {
  ComConfigData& com = *config->comConfig;
  com.baudRateIndex = kiv::BaudRateIndex(line.baud);
  // 0 stands for "none" and is also what stays when no name matches; CheckInvocation has already
  // refused other words.
  com.parityIndex = 0;
  for (int i = 0; i < 3; ++i) {
    if (line.parity == kParities[i]) com.parityIndex = i;
  }
  // These are indexes, not the numbers themselves: 7 data bits give 0 and 8 give 1; 1 stop bit
  // gives 0 and 2 give 1.
  com.byteSizeIndex = line.dataBits == 7 ? 0 : 1;
  com.stopBitsIndex = line.stopBits == 2 ? 1 : 0;
  com.modem = line.modem;
  if (line.modem) {
    ModemConfigData& modem = *com.modemConfig;
    // Without --crc the mode set by the ConfigData constructor stays as it is.
    if (line.crc) modem.linkMode = 0;
    if (!line.dial.empty()) {
      std::snprintf(modem.dialCommand, sizeof modem.dialCommand, "ATD%s\r", line.dial.c_str());
    }
  }
  if (line.fast) {
    // The worker's pause after each job and the poll interval bound how fast
    // a job returns; more polls keep the patience for a busy station.
    config->timing->idleSleep = 1;
    config->timing->pollInterval = 2;
    // Interval times count stays the same as with the usual values: 2 ms x 6000 and 10 ms x 1200
    // both make 12000 ms. Changing one of the two alone changes how long a busy station is waited
    // for.
    config->timing->maxPolls = 6000;
  }
  for (const auto& assignment : line.timings) {
    if (!ApplyTiming(config->timing, assignment, error)) return false;
  }
  // Comes last because the shares are divided by repeat counts that --timing may have set just
  // above.
  if (line.timeout >= 0) ApplyOverallTimeout(line, config->timing);
  return true;
}

// Divides the total by how often each wait can occur. With --timeout 3000 and maxPollTimeouts at
// 2, the response timeout becomes 3000 / 3 = 1000 ms. bodyTimeout and sendTimeout are not divided
// but capped, so a total above their present value leaves them alone. Only the modem or the direct
// variant of the response and status waits is set, depending on --modem.
void ApplyOverallTimeout(const LineOptions& line, TimingData* timing) {
  // Compares the part before "=" with the member's name, so a value the user named wins over the
  // share, whatever the order on the command line.
  auto given = [&line](const char* name) {
    for (const auto& assignment : line.timings) {
      if (assignment.substr(0, assignment.find('=')) == name) return true;
    }
    return false;
  };
  const auto total = static_cast<int32_t>(line.timeout);
  // Each wait is repeated up to its count: the share of one wait keeps the
  // sum within the total.
  auto share = [total](int32_t waits) { return waits > 0 ? total / waits : total; };
  auto set = [&given](const char* name, TimingValue* value, int32_t ms) {
    if (!given(name)) *value = ms;
  };
  set("ackTimeout", &timing->ackTimeout, share(timing->maxRequestRepeats));
  set(line.modem ? "modemResponseTimeout" : "responseTimeout",
      line.modem ? &timing->modemResponseTimeout : &timing->responseTimeout,
      share(timing->maxPollTimeouts + 1));
  set(line.modem ? "modemStatusTimeout" : "statusTimeout",
      line.modem ? &timing->modemStatusTimeout : &timing->statusTimeout,
      share(timing->maxStatusTimeouts + 1));
  set("bodyTimeout", &timing->bodyTimeout, std::min<int32_t>(timing->bodyTimeout, total));
  set("sendTimeout", &timing->sendTimeout, std::min<int32_t>(timing->sendTimeout, total));
}

// Accepts capital COM and a number from 1 to 255: "COM1" gives 0 and "COM255" gives 254. "COM",
// "com1" and "COM0" give -1. The length test comes first, so that the fourth character exists when
// it is read below.
int ComPortNumber(const std::string& port) {
  if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return -1;
  uint32_t number = 0;
  if (!ParseNumber(port.substr(3), 255, &number) || number == 0) return -1;
  if (port[3] == '0') return -1;  // "COM0x1" or "COM01" are paths
  return static_cast<int>(number) - 1;
}

}  // namespace kivcli
