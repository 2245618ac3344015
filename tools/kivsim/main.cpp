// kivsim: a simulated controller station for the master library and its hosts.
//
//   kivsim --pty [--link /tmp/station] [--vars vars.txt] [--block PROG=prog.bin] ...
//
// Prints the device path for the master on standard output, its only line
// there; every frame (direction and hex), every rule the master broke and the
// closing count go to standard error or the --log file, so that a host reading
// only the path never stalls the station. Ends on SIGINT/SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "SimListener.h"
#include "Station.h"

namespace {

// Succeeds only when the text parses as exactly one byte: "81" gives 0x81, while "8104" parses to
// two bytes and is refused. On failure `out` is left as it was, so a default already stored there
// survives.
bool ParseByteArg(const std::string& text, uint8_t& out) {
  kivsim::Bytes b;
  if (!kivsim::ParseHex(text, b) || b.size() != 1) return false;
  out = b[0];
  return true;
}

// "CLASS:CODE" in hex.
bool ParseBytePair(const std::string& text, uint8_t& a, uint8_t& b) {
  // The split is at the first colon, so "81:04" gives a = 0x81 and b = 0x04. If only the second
  // half is bad, `a` has already been overwritten; callers must drop both values on false, as Run
  // does by exiting.
  const auto colon = text.find(':');
  return colon != std::string::npos && ParseByteArg(text.substr(0, colon), a) &&
         ParseByteArg(text.substr(colon + 1), b);
}

// A block name is text, or hex bytes after "hex:".
kivsim::Bytes BlockName(const std::string& text) {
  kivsim::Bytes name;
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
  // When the part after "hex:" does not parse, control falls through and the whole text, prefix
  // included, becomes the name.
  if (text.rfind("hex:", 0) == 0 && kivsim::ParseHex(text.substr(4), name)) return name;
  return kivsim::Bytes(text.begin(), text.end());
}

}  // namespace

namespace {
// Declared ahead so that main can call it; the unnamed namespace further down is the same one, so
// this is the function defined there.
int Run(int argc, char** argv);
}  // namespace

namespace {

// What is at a path, for a message: "a character device", "a file", ...
const char* KindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "something other than a symbolic link";
}

// Makes `link` a symbolic link to `target`. Only a symbolic link already at
// the path is replaced (in one step, by a rename); a device, a file or a
// folder there is left alone and refused: the simulator must never delete
// a real adapter's node or a file the user keeps.
bool MakeLink(const std::string& target, const std::string& link, std::string* error) {
  struct stat info {};
  if (lstat(link.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode)) {
      *error = "--link " + link + ": " + KindOf(info.st_mode) +
               " is there; kivsim replaces only a symbolic link, so it leaves it alone: "
               "give another path (e.g. /tmp/kivsim-line)";
      return false;
    }
  } else if (errno != ENOENT) {
    *error = "--link " + link + ": " + std::strerror(errno);
    return false;
  }
  const std::string temporary = link + ".kivsim-" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    *error = "--link " + link + ": cannot create a link in its folder: " + std::strerror(errno);
    return false;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    *error = "--link " + link + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Removes the link at exit, only while it is still the one this run made.
void RemoveLink(const std::string& target, const std::string& link) {
  struct stat info {};
  if (lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
  std::vector<char> buffer(target.size() + 2);
  const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 0 || std::string(buffer.data(), static_cast<size_t>(length)) != target) return;
  unlink(link.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Catches what Run lets through on the main thread. An exception that leaves another thread's
  // function does not arrive here but terminates the process. Bad arguments do not come this way
  // either, since Run turns parse errors into status 2 itself.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivsim: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kivsim: unexpected error\n");
  }
  return 70;
}

namespace {

int Run(int argc, char** argv) {
  CLI::App app{"Simulated controller station on a pseudo-terminal or serial device"};
  app.set_version_flag("--version", std::string("kivsim ") + KIV_VERSION);
  app.footer(
      "Exit status: 0 ended by a signal (SIGINT, SIGTERM, SIGHUP) with every rule kept, or "
      "with --strict unset; 1 the pseudo-terminal or device could not be opened, the --listen "
      "address not bound, or the --link not made; 2 bad arguments or a --vars or --block file "
      "that cannot be read; 3 with --strict, the master broke a rule of the link; 70 an internal "
      "error.");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("kivsim: ") + e.what() + "\nRun with --help for more information.\n";
  });
  bool usePty = false;
  std::string device, linkPath, varsFile, program = "stop", dial = "connect", endStatus, refusal,
                                          segmentError, announce;
  std::vector<std::string> blocks, faults;
  std::string logPath;
  kivsim::Station::Options o;
  std::vector<int> addresses;
  int master = -1;
  uint32_t busy = 0, pace = 0, crcDelay = 0, segment = o.upload.segmentSize, failDials = 0,
           badMarker = 0, errorSegment = 0, closeAfter = 0;
  std::string statusByte = "00";
  bool crc = false, modem = false, noLengthText = false, refuseStart = false, refuseStop = false,
       quiet = false, strict = false, notFresh = false;

  auto* pty = app.add_flag("--pty", usePty, "Open a new pseudo-terminal and print its path");
  std::string listen;
  app.add_option("--listen", listen,
                 "Serve on TCP HOST:PORT (raw, one master at a time; port 0: a free one) and print "
                 "its tcp:// path")
      ->excludes(pty);
  app.add_option("--device", device, "Serve on this serial device instead")->excludes(pty);
  app.add_option("--link", linkPath,
                 "Also make this symbolic link point at the line (only a symbolic link already "
                 "there is replaced; a device, file or folder is refused); removed at exit "
                 "while it is still this one");
  app.add_option("--address", addresses,
                 "Station address (default 2); several (2,3,4 or repeated) serve a multi-drop line")
      ->delimiter(',')
      ->check(CLI::Range(0, 255));
  app.add_option("--master", master, "Master address to expect (default: any)")
      ->check(CLI::Range(0, 255));
  app.add_option("--vars", varsFile,
                 "Variables: lines \"item-hex value [transport-size]\"; the value as hex bytes "
                 "or as a function of time: ramp(FROM,TO,SECONDS), sine(MIDDLE,AMPLITUDE,"
                 "PERIOD_SECONDS), counter(START,STEP,EVERY_MS), walk(START,STEP,MIN,MAX[,"
                 "EVERY_MS]), each optionally with /WIDTH in bytes (1, 2, 4, 8; default 2); "
                 "transport size 7 makes a 4-byte real");
  app.add_option("--block", blocks, "Block NAME=FILE (NAME as text, or hex:..), repeatable");
  app.add_option("--program", program, "Program state at start")
      ->check(CLI::IsMember({"run", "stop"}));
  app.add_flag("--modem", modem, "Put a Hayes modem in front of the station");
  app.add_option("--dial", dial, "Answer to dial commands")
      ->check(CLI::IsMember({"connect", "no-carrier", "silent"}));
  app.add_option("--fail-dials", failDials, "The first N dials get NO CARRIER");
  app.add_flag("--crc", crc, "CRC mode: CRC trailers, no polls, no short acknowledgements");
  app.add_option("--crc-delay", crcDelay, "CRC mode: ms before an answer goes out");
  app.add_option("--pace", pace, "Pace the line at this baud rate (11 bits per character)");
  app.add_option("--busy", busy, "Busy polls (0xE5) before every answer");
  app.add_option("--status", statusByte, "FDL status byte (hex)");
  app.add_option("--segment", segment, "Upload segment size in bytes")->check(CLI::Range(1, 228));
  app.add_flag("--no-length-text", noLengthText, "Announce no block length in uploads");
  auto* announceOption =
      app.add_option("--announce", announce, "Announce this length text in uploads, as it stands");
  app.add_option("--bad-marker", badMarker,
                 "Upload: the N-th segment (from 1) carries the data marker FB 00");
  app.add_option("--error-segment", errorSegment,
                 "Upload: the N-th segment (from 1) is answered with the error bytes of "
                 "--segment-error");
  app.add_option("--segment-error", segmentError,
                 "Error bytes CLASS:CODE (hex) for --error-segment, default 81:04");
  app.add_option("--close-after", closeAfter,
                 "Upload: close the line instead of sending the segment after K segments");
  app.add_option("--end-status", endStatus,
                 "Status CLASS:CODE (hex) of the end request of target-driven downloads");
  app.add_flag("--refuse-start", refuseStart, "Refuse program start");
  app.add_flag("--refuse-stop", refuseStop, "Refuse program stop");
  app.add_option("--refusal", refusal, "Refusal CLASS:CODE:PARAM (hex), default 85:00:07");
  app.add_flag("--not-fresh", notFresh,
               "The master ran before: take its first frame count as it comes");
  app.add_option("--fault", faults,
                 "Fault KIND[=ARG][@N][*K][/station], repeatable (/station: only the station's own "
                 "requests of a target-driven download; kinds: noack polls busy silent never "
                 "badfcs badend badda badsa stale badpid le truncate noise error wrongfc oversize "
                 "pdutype plen badcrc nocrc close status-silent status-ack status-badend)");
  app.add_option("--log", logPath,
                 "Write the log (frames, broken rules, the closing count) into this file "
                 "instead of standard error");
  app.add_flag("--quiet", quiet, "Log only the rules the master broke");
  app.add_flag("--strict", strict, "Exit with status 3 when the master broke a rule");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (!listen.empty()) usePty = true;
  if (!usePty && device.empty()) {
    std::cerr << "kivsim: give --pty, --device PATH or --listen HOST:PORT\n";
    return 2;
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i == 0)
      o.address = static_cast<uint8_t>(addresses[i]);
    else
      o.addresses.push_back(static_cast<uint8_t>(addresses[i]));
  }
  o.expectedMaster = master;
  o.crcMode = crc;
  o.modem = modem;
  o.paceBaud = pace;
  o.busyPolls = busy;
  o.crcAnswerDelayMs = crcDelay;
  o.freshMaster = !notFresh;
  o.upload.segmentSize = segment;
  o.upload.lengthText = !noLengthText;
  if (announceOption->count() > 0) o.upload.announcedLength = announce;
  o.upload.badMarkerSegment = badMarker;
  o.upload.errorSegment = errorSegment;
  o.upload.closeAfterSegments = closeAfter;
  o.program.refuseStart = refuseStart;
  o.program.refuseStop = refuseStop;
  o.modemOptions.failDials = failDials;
  o.modemOptions.dialResult = dial == "connect"      ? kivsim::DialResult::kConnect
                              : dial == "no-carrier" ? kivsim::DialResult::kNoCarrier
                                                     : kivsim::DialResult::kSilent;
  if (!ParseByteArg(statusByte, o.fdlStatus)) {
    std::cerr << "kivsim: bad --status " << statusByte << "\n";
    return 2;
  }
  if (!endStatus.empty() &&
      !ParseBytePair(endStatus, o.download.endStatus[0], o.download.endStatus[1])) {
    std::cerr << "kivsim: bad --end-status " << endStatus << "\n";
    return 2;
  }
  if (!segmentError.empty() &&
      !ParseBytePair(segmentError, o.upload.errorClass, o.upload.errorCode)) {
    std::cerr << "kivsim: bad --segment-error " << segmentError << "\n";
    return 2;
  }
  if (!refusal.empty()) {
    const auto last = refusal.rfind(':');
    if (last == std::string::npos ||
        !ParseBytePair(refusal.substr(0, last), o.program.errorClass, o.program.errorCode) ||
        !ParseByteArg(refusal.substr(last + 1), o.program.param2)) {
      std::cerr << "kivsim: bad --refusal " << refusal << "\n";
      return 2;
    }
  }
  std::vector<kivsim::Fault> parsedFaults;
  for (const auto& text : faults) {
    kivsim::Fault f;
    std::string why;
    if (!kivsim::ParseFault(text, f, why)) {
      std::cerr << "kivsim: " << why << "\n";
      return 2;
    }
    parsedFaults.push_back(f);
  }

  kivsim::Station station(o);
  station.SetProgramRunning(program == "run");
  for (const auto& f : parsedFaults) station.AddFault(f);
  std::string error;
  if (!varsFile.empty() && !station.LoadVars(varsFile, &error)) {
    std::cerr << "kivsim: " << error << "\n";
    return 2;
  }
  for (const auto& b : blocks) {
    const auto eq = b.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "kivsim: --block wants NAME=FILE, got " << b << "\n";
      return 2;
    }
    if (!station.LoadBlock(BlockName(b.substr(0, eq)), b.substr(eq + 1), &error)) {
      std::cerr << "kivsim: " << error << "\n";
      return 2;
    }
  }

  std::FILE* log = stderr;
  if (!logPath.empty() && (log = std::fopen(logPath.c_str(), "w")) == nullptr) {
    std::perror(("kivsim: cannot create " + logPath).c_str());
    return 1;
  }
  std::string path;
  if (usePty) {
    path = station.OpenPty();
    if (path.empty()) {
      std::perror("kivsim: cannot open a pseudo-terminal");
      return 1;
    }
  } else if (station.OpenDevice(device)) {
    path = device;
  } else {
    std::perror(("kivsim: cannot open " + device).c_str());
    return 1;
  }
  const std::string linkTarget = path;
  if (!linkPath.empty() && !MakeLink(linkTarget, linkPath, &error)) {
    std::cerr << "kivsim: " << error << "\n";
    return 1;
  }

  station.SetViolationHandler([log](const kivsim::Violation& v) {
    std::fprintf(log, "VIOLATION %s: %s\n", v.rule.c_str(), v.detail.c_str());
    std::fflush(log);
  });
  if (!quiet) {
    station.SetFrameHandler([log](const kivsim::LoggedFrame& f) {
      std::fprintf(log, "%8llu %s %s\n", static_cast<unsigned long long>(f.atMs),
                   f.fromMaster ? "M>" : "S>", kivsim::Hex(f.bytes).c_str());
      std::fflush(log);
    });
  }

  // The signals are taken by sigwait below; the station's thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  kivsim::SimListener listener;
  if (!listen.empty()) {
    if (!listener.Listen(listen, &error) || !listener.Start(path, &error)) {
      std::cerr << "kivsim: " << error << "\n";
      return 1;
    }
    path = "tcp://" + listen.substr(0, listen.rfind(':')) + ":" + std::to_string(listener.Port());
  }
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  station.Start();
  int sig = 0;
  sigwait(&set, &sig);
  listener.Stop();
  station.Stop();
  if (!linkPath.empty()) RemoveLink(linkTarget, linkPath);

  const auto violations = station.Violations();
  const auto m = station.Modem();
  std::fprintf(log, "kivsim: %u request(s), %zu violation(s)", station.RequestCount(),
               violations.size());
  if (modem) std::fprintf(log, ", %u dial(s), %u hang-up(s)", m.dials, m.hangups);
  std::fprintf(log, "\n");
  if (log != stderr) std::fclose(log);
  return strict && !violations.empty() ? 3 : 0;
}

}  // namespace
