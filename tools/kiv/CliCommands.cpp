/*
 * Runs one command of the kiv tool, from its parsed Invocation to the exit status. RunInvocation
 * opens a Session and gives it to RunCommand, which picks the command's function by name. That
 * function turns the library's answer into an Outcome, which decides success, and fills a Report
 * with text lines and JSON fields. RunInvocation then closes the session, works out one main
 * failure text from both and prints either the text or one JSON object. The demo calls RunCommand
 * again for its steps, all on the same session.
 */
#include "CliCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "CliExplain.h"
#include "CliHex.h"
#include "CliInterrupt.h"
#include "CliJson.h"
#include "CliNetwork.h"
#include "CliPlot.h"
#include "CliPorts.h"
#include "CliProgress.h"
#include "CliScan.h"
#include "CliSession.h"
#include "CliTrace.h"
#include "CliValues.h"
#include "CliVariables.h"
#include "CliWatch.h"

namespace kivcli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A run of commands stops when one fails or the user interrupted.
bool Stop(const Outcome& outcome) {
  // An interrupt counts even after a step that succeeded, so Ctrl-C between two calls still ends
  // the run.
  return !outcome.Ok() || InterruptWatch::Interrupted();
}

// A negative result marks a usage error: RunInvocation then exits with the usage status and joins
// the report's lines into the message on standard error. That is why the reason is pushed as a
// line and not put into the note.
Outcome UsageFailure(Report* report, const std::string& reason) {
  report->lines.push_back(reason);
  report->json["usageError"] = reason;
  Outcome outcome;
  outcome.result = -1;
  return outcome;
}

bool ParseHexArgument(const std::string& text, std::vector<uint8_t>* bytes, Report* report,
                      Outcome* outcome) {
  std::string error;
  // On success the outcome is left alone; on false it already holds the usage failure, and the
  // caller returns it as it is.
  if (ParseHex(text, bytes, &error)) return true;
  *outcome = UsageFailure(report, error);
  return false;
}

// The outcome of a call that, failing, returns a plain 1 with its code in the
// manager's last error instead of a packed word (the HMI uploads on an
// exception).
Outcome FromHmi(Session& session, uint32_t packed) {
  if (packed == kiv::kResultFailed) return session.ManagerOutcome(kiv::kResultFailed);
  return FromPacked(packed);
}

// ok is settled by the opening, before anything is read. A file that does not open gives an empty
// vector, so callers have to look at ok to tell it from an empty file.
std::vector<uint8_t> ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // On an error file_size returns the largest value of its type, which must not reach a report or
  // a progress total. 0 therefore stands for both an empty file and an unknown size.
  return error ? 0 : size;
}

// --- ping, status ---------------------------------------------------------

Outcome Ping(Session& session, Report* report) {
  const uint32_t answer = session.Manager().HMI_Ping(session.Station(), session.Master());
  // The bare result class, except where the call was refused (packed then).
  Outcome outcome = answer > 0xFFFF ? FromPacked(answer) : Outcome{};
  if (answer <= 0xFFFF) outcome.result = static_cast<int>(answer);
  report->json["answered"] = outcome.Ok();
  // Told on failure as well: in text mode RunInvocation prints this line on standard output and
  // its own message on standard error.
  report->lines.push_back("station " + std::to_string(session.Station()) +
                          (outcome.Ok() ? " answered" : " did not answer"));
  return outcome;
}

Outcome Status(Session& session, Report* report) {
  JobData job(kJobFdlStatus);
  job.masterAddress = session.Master();
  job.stationAddress = session.Station();
  // The pattern of the job calls below: addresses and inputs go into the JobData, the manager call
  // gets its address, and JobOutcome makes the Outcome from the return value and the job. The
  // answer is read from the same job afterwards.
  Outcome outcome = session.JobOutcome(session.Manager().FdlStatus(&job), job);
  if (outcome.Ok()) {
    const uint8_t status = job.data.fdl.fdlStatus;
    report->json["fdlStatus"] = status;
    report->json["stationType"] = StationTypeName(status);
    report->lines.push_back("FDL status " + Hex8(status) + ": station " + StationTypeName(status));
  }
  return outcome;
}

// --- read, write ------------------------------------------------------------

Outcome Read(Session& session, const Invocation& inv, Report* report) {
  return ReadVariables(session, inv, report);
}

Outcome Write(Session& session, const Invocation& inv, Report* report) {
  return WriteVariables(session, inv, report);
}

// --- upload, download ---------------------------------------------------------

// A hex dump of 16 bytes a line, with offsets.
void DumpLines(const uint8_t* bytes, size_t count, std::vector<std::string>* lines) {
  // 20 bytes give two lines, 16 bytes at offset 000000 and the remaining 4 at 000010. A count of 0
  // gives no line.
  for (size_t offset = 0; offset < count; offset += 16) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%06zx  ", offset);
    lines->push_back(prefix + FormatHex(bytes + offset, std::min<size_t>(16, count - offset)));
  }
}

// A refusal the tool knows, in words; empty for any other.
std::string RefusalWords(const Outcome& outcome) {
  // Class and code are compared only for a refusal. Upload takes the empty string as its sign to
  // try TellTransferFailure instead.
  if (outcome.result != kiv::kResultRefused) return "";
  if (outcome.errorClass == 0x81 && outcome.errorCode == 0x04) return "no such block";
  return "";
}

// Whether `path` can be written, tried before a transfer that would end in
// it: an existing file is opened for appending (nothing of it changes), a
// new one is created and removed again. False with the system's reason.
bool CanCreate(const std::string& path, Outcome* outcome) {
  std::error_code ignored;
  // Asked before fopen, which creates a missing file. Afterwards the user's own file could not be
  // told from the one this trial made, and the removal below would delete it.
  const bool existed = fs::exists(path, ignored);
  if (existed && fs::is_directory(path, ignored)) {
    outcome->result = kiv::kResultSystem;
    outcome->code = EISDIR;
    outcome->note = "cannot write the file " + path;
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    outcome->result = kiv::kResultSystem;
    // errno is taken first, before building the note can change it.
    outcome->code = static_cast<uint32_t>(errno);
    outcome->note = "cannot write the file " + path;
    return false;
  }
  std::fclose(file);
  // Without the removal, a transfer that fails later would leave an empty file behind from this
  // trial.
  if (!existed) fs::remove(path, ignored);
  return true;
}

// A system code that a file, not the line, gives: no room, no right, no folder.
bool FileCode(uint32_t code) {
  // Decides whether TellTransferFailure names the file or the line as the cause. A code that is
  // not in the list, such as EIO, is told as the line's, even when the transfer has a file.
  switch (code) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENOENT:
    case ENOTDIR:
    case EMFILE:
    case ENFILE:
    case ENAMETOOLONG: return true;
    default: return false;
  }
}

// "7.1 KiB of 64 KiB", "7.1 KiB" when the total is not known.
std::string Amount(uint64_t done, uint64_t total) {
  return FormatBytes(done) + (total != 0 ? " of " + FormatBytes(total) : "");
}

// A transfer that failed: what stopped, after how much, what to check; the
// file is named only when it is the cause. Told through the report's
// failures; false for a failure the usual words fit (a refusal, Ctrl-C, a
// station silent from the start).
bool TellTransferFailure(Session& session, const Invocation& inv, bool upload,
                         const Outcome& outcome, Report* report) {
  // Upload and Download ignore the returned bool. What steers RunInvocation is whether
  // report->failures got an entry: with one it prints that text, without one it words the failure
  // from the outcome.
  uint64_t done = 0, total = 0;
  session.Progress().Figures(&done, &total);
  // The note is cleared in a copy, so that the bracketed codes come without it while the caller's
  // outcome keeps it.
  Outcome plain = outcome;
  plain.note.clear();
  const std::string codes = " [" + DescribeFailure(plain) + "]";
  const std::string after = done > 0 ? " after " + Amount(done, total) : " before any data";
  const bool network = IsNetworkPort(inv.line.port);
  if (outcome.result == kiv::kResultSystem) {
    const std::string reason = kiv::platform::SystemErrorText(outcome.code);
    // Both conditions are needed: a transfer from or to memory has no file to name, so even ENOENT
    // is then told as a failure of the line.
    if (!inv.file.empty() && FileCode(outcome.code)) {
      report->failures.push_back(
          std::string(upload ? "cannot write the file " : "cannot read the file ") + inv.file +
          after + ": " + reason + codes);
      return true;
    }
    report->failures.push_back("the line went away" + after + ": " + reason + "; check " +
                               (network ? std::string("the device server and the network to it")
                                : session.Embedded()
                                    ? std::string("the embedded station")
                                    : "the cable and the adapter (kiv ports lists the serial "
                                      "adapters)") +
                               codes);
    return true;
  }
  const bool silent = StationWasSilent(outcome) || outcome.result == kiv::kResultTimeout ||
                      outcome.result == kiv::kResultBodyTimeout;
  // Only a station that had already moved data can have stopped answering. With done at 0 this
  // returns false, and RunInvocation can give its hint for a station silent from the start.
  if (silent && done > 0) {
    report->failures.push_back("station " + std::to_string(session.Station()) +
                               " stopped answering" + after +
                               "; check that it still runs (its power, its program) and the cable" +
                               (network ? ", the device server and the network" : "") +
                               "; kiv ping tells when it answers again" + codes);
    return true;
  }
  return false;
}

Outcome Upload(Session& session, const Invocation& inv, Report* report) {
  CKivManager& manager = session.Manager();
  const std::string& name = inv.blockName;
  report->json["block"] = name;
  Outcome outcome;
  // Checked before the transfer, which may take minutes, not after it.
  if (!inv.file.empty() && !CanCreate(inv.file, &outcome)) return outcome;
  // Points into inv.blockName without a copy, so inv has to outlive the job that uses it. The cast
  // is there because the job's field is not const.
  auto* nameBytes = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
  session.Progress().Begin("upload " + name);
  // There are three ways: the HMI file call, the file job, and the job into memory. The first two
  // share the ending at the bottom; the memory way reports and returns inside its own branch,
  // where its job and data are in scope. Without a file, inv.hmi makes no difference.
  if (!inv.file.empty() && inv.hmi) {
    outcome = FromHmi(session, manager.HMI_File_Upload(session.Station(), session.Master(),
                                                       inv.file.c_str(), name.c_str()));
  } else if (!inv.file.empty()) {
    JobData job(kJobFileUpload);
    job.masterAddress = session.Master();
    job.stationAddress = session.Station();
    job.data.file.blockName = nameBytes;
    job.data.file.blockNameLength = static_cast<uint8_t>(name.size());
    job.data.file.fileName = const_cast<char*>(inv.file.c_str());
    outcome = session.JobOutcome(manager.File_Upload(&job), job);
  } else {
    // The job call, not the HMI buffer call: that one reports every failure
    // as NO_BLOCK (1288) and loses the cause.
    JobData job(kJobUpload);
    job.masterAddress = session.Master();
    job.stationAddress = session.Station();
    job.data.transfer.blockName = nameBytes;
    job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
    outcome = session.JobOutcome(manager.Upload(&job), job);
    // This branch returns before the shared End below, so it has to end the progress itself, and
    // does so before any block data goes to standard output.
    session.Progress().End();
    const uint8_t* buffer = job.data.transfer.blockData;
    const uint32_t length = job.data.transfer.blockDataLength;
    // A job told as good may still bring no usable data. A null buffer or a length of 0xFFFFFFFF
    // becomes a failure here, before the length is used to read the buffer. A length of 0 stays
    // good: it is an empty block, whatever the pointer.
    if (outcome.Ok() && (buffer == nullptr || length == 0xFFFFFFFF) && length != 0) {
      outcome.result = kiv::kResultFailed;
      outcome.code = kiv::kErrNoBlock;
    }
    if (outcome.Ok()) {
      report->json["length"] = length;
      // Demo compares this text with FormatHex(original, 0) of the file, so the two calls must
      // keep the same format.
      report->json["data"] = FormatHex(buffer, length, 0);
      if (inv.raw) {
        // Written past the report, because a heading or a dump line would mix with the block's own
        // bytes on standard output.
        std::fwrite(buffer, 1, length, stdout);
      } else {
        report->lines.push_back("block " + name + ": " + Counted(length, "byte"));
        DumpLines(buffer, length, &report->lines);
      }
    }
    // A refusal with known words goes into the note, which RunInvocation puts in front of the
    // codes. Other failures are offered to TellTransferFailure.
    const std::string words = RefusalWords(outcome);
    if (!words.empty()) outcome.note = words;
    if (!outcome.Ok() && words.empty()) TellTransferFailure(session, inv, true, outcome, report);
    return outcome;
  }
  session.Progress().End();
  if (outcome.Ok()) {
    // The size is taken from the file on disk, since no length is read back from the file calls.
    const uint64_t size = FileSize(inv.file);
    report->json["file"] = inv.file;
    report->json["length"] = size;
    report->lines.push_back("uploaded block " + name + " into " + inv.file + " (" +
                            Counted(size, "byte") + ")");
  } else {
    const std::string words = RefusalWords(outcome);
    if (!words.empty()) {
      outcome.note = words;
    } else {
      TellTransferFailure(session, inv, true, outcome, report);
    }
  }
  return outcome;
}

Outcome Download(Session& session, const Invocation& inv, Report* report) {
  CKivManager& manager = session.Manager();
  const std::string& name = inv.blockName;
  std::vector<uint8_t> bytes;
  Outcome outcome;
  // The data has one source: hex text from the arguments, or the file. When a file is given,
  // inv.data is not looked at.
  if (inv.file.empty() && !ParseHexArgument(inv.data, &bytes, report, &outcome)) return outcome;
  if (!inv.file.empty()) {
    // Named here: the library's failure would only give the system's code.
    std::FILE* file = std::fopen(inv.file.c_str(), "rb");
    if (file == nullptr) {
      outcome.result = kiv::kResultSystem;
      outcome.code = static_cast<uint32_t>(errno);
      outcome.note = "cannot open the file " + inv.file;
      return outcome;
    }
    // Opened only to learn whether it can be read; the download calls below get the file's name,
    // not this handle.
    std::fclose(file);
  }
  const bool target = inv.targetDriven;
  report->json["block"] = name;
  report->json["targetDriven"] = target;
  report->json["lengthText"] = inv.lengthText;
  auto* nameBytes = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
  session.Progress().Begin("download " + name,
                           inv.file.empty() ? bytes.size() : FileSize(inv.file));
  if (inv.lengthText == "hmi") {
    // The HMI calls have no parameter for the direction, so it is set on the manager first: 0 for
    // target-driven, 1 for master-driven. If that fails, no transfer is tried and the manager's
    // last error is told.
    if (manager.SetDownloadType(target ? 0 : 1) != 0) {
      outcome = session.ManagerOutcome(kiv::kResultFailed);
    } else if (!inv.file.empty()) {
      outcome = FromPacked(manager.HMI_File_Download(session.Station(), session.Master(),
                                                     inv.file.c_str(), name.c_str()));
    } else {
      outcome = FromPacked(
          manager.HMI_Buffer_Download(session.Station(), session.Master(), bytes.data(),
                                      static_cast<uint32_t>(bytes.size()), name.c_str()));
    }
  } else if (!inv.file.empty()) {
    // The file calls: with the 6-digit length text (types 4, 5) or without
    // one (types 14, 15).
    const bool text = inv.lengthText == "file";
    // target and text pick the job type here, and target picks the call below; the two choices
    // must stay in step. With lengthText "file" and target set, that is kJobFileMMDownloadText
    // sent through File_MM_Download.
    JobData job(text ? (target ? kJobFileMMDownloadText : kJobFileMSDownloadText)
                     : (target ? kJobFileMMDownload : kJobFileMSDownload));
    job.masterAddress = session.Master();
    job.stationAddress = session.Station();
    job.data.file.blockName = nameBytes;
    job.data.file.blockNameLength = static_cast<uint8_t>(name.size());
    job.data.file.fileName = const_cast<char*>(inv.file.c_str());
    const int result = target ? manager.File_MM_Download(&job) : manager.File_MS_Download(&job);
    outcome = session.JobOutcome(result, job);
  } else {
    // A buffer without a length text: the job operation itself.
    uint8_t noText = 0;
    JobData job(target ? kJobMMDownload : kJobMSDownload);
    job.masterAddress = session.Master();
    job.stationAddress = session.Station();
    job.data.transfer.blockName = nameBytes;
    job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
    job.data.transfer.blockData = bytes.data();
    job.data.transfer.blockDataLength = static_cast<uint32_t>(bytes.size());
    // Points at a real byte although the length is 0, so the job holds a valid pointer while no
    // text is given.
    job.data.transfer.lengthText = &noText;
    job.data.transfer.lengthTextLength = 0;
    const int result = target ? manager.MM_Download(&job) : manager.MS_Download(&job);
    outcome = session.JobOutcome(result, job);
  }
  session.Progress().End();
  if (!outcome.Ok()) TellTransferFailure(session, inv, false, outcome, report);
  if (outcome.Ok()) {
    const uint64_t size = inv.file.empty() ? bytes.size() : FileSize(inv.file);
    report->json["length"] = size;
    report->lines.push_back("downloaded " + Counted(size, "byte") + " as block " + name +
                            (target ? " (target-driven)" : " (master-driven)"));
  }
  return outcome;
}

// --- start, stop, associate -----------------------------------------------------

Outcome Program(Session& session, bool start, Report* report) {
  JobData job(start ? kJobPiStart : kJobPiStop);
  job.masterAddress = session.Master();
  job.stationAddress = session.Station();
  const int result = start ? session.Manager().PiStart(&job) : session.Manager().PiStop(&job);
  Outcome outcome = session.JobOutcome(result, job);
  // Read before the outcome is looked at, so the JSON carries the byte for a failure as well.
  const uint8_t piResult = job.data.program.piResult;
  report->json["piResult"] = piResult;
  if (outcome.Ok()) {
    // The outcome alone decides success. A good outcome with a byte other than 0xFF is still told
    // as started or stopped, with the byte shown in place of "(confirmed)".
    report->lines.push_back(
        std::string(start ? "program started" : "program stopped") +
        (piResult == 0xFF ? " (confirmed)" : ", station answered " + Hex8(piResult)));
  } else if (outcome.result == kiv::kResultRefused) {
    report->lines.push_back("the station's refusal byte: " + Hex8(piResult));
  }
  return outcome;
}

Outcome Associate(Session& session, const Invocation& inv, Report* report) {
  JobData job(kJobAssociation);
  job.masterAddress = session.Master();
  job.stationAddress = session.Station();
  auto& setup = job.data.association;
  setup.setupByte = static_cast<uint8_t>(inv.setupByte);
  setup.setupValue1 = static_cast<uint16_t>(inv.setupValues[0]);
  setup.setupValue2 = static_cast<uint16_t>(inv.setupValues[1]);
  setup.setupValue3 = static_cast<uint16_t>(inv.setupValues[2]);
  Outcome outcome = session.JobOutcome(session.Manager().EstablishAssociation(&job), job);
  // setup refers into the job, so the values told below are what its fields hold after the call,
  // not a repeat of inv's.
  if (outcome.Ok()) {
    const unsigned setupByte = setup.setupByte;
    const unsigned values[] = {setup.setupValue1, setup.setupValue2, setup.setupValue3};
    report->json["setupByte"] = setupByte;
    report->json["setupValues"] = values;
    report->lines.push_back("association: setup byte " + Hex8(setup.setupByte) + ", values " +
                            std::to_string(setup.setupValue1) + ", " +
                            std::to_string(setup.setupValue2) + ", " +
                            std::to_string(setup.setupValue3));
  }
  return outcome;
}

// --- universal, de2 ---------------------------------------------------------------

Outcome Bytes(Session& session, const Invocation& inv, bool de2, Report* report) {
  std::vector<uint8_t> parameters, data;
  Outcome outcome;
  if (!ParseHexArgument(inv.parameters, &parameters, report, &outcome) ||
      !ParseHexArgument(inv.dataBytes, &data, report, &outcome)) {
    return outcome;
  }
  // Parameters and data travel in one buffer, and only the lengths tell where one ends. With 2
  // parameter and 3 data bytes the count is 5, dataLength is 3 and parameterLength is 2, or 3 for
  // DE2.
  std::vector<uint8_t> request = parameters;
  request.insert(request.end(), data.begin(), data.end());
  // Checked before the cast to the 8-bit count below: 200 parameter and 56 data bytes make 256,
  // which would become 0.
  if (request.size() > 0xFF) return UsageFailure(report, "at most 255 request bytes");
  JobData job(de2 ? kJobDE2 : kJobUniversal);
  job.masterAddress = session.Master();
  job.stationAddress = session.Station();
  auto& bytes = job.data.bytes;
  bytes.requestBytes = request.data();
  bytes.requestByteCount = static_cast<uint8_t>(request.size());
  // The DE2 parameters count the 0x00 the library puts in front.
  bytes.parameterLength = static_cast<uint16_t>(parameters.size() + (de2 ? 1 : 0));
  bytes.dataLength = static_cast<uint16_t>(data.size());
  const int result =
      de2 ? session.Manager().DE2Function(&job) : session.Manager().UniversalService(&job);
  outcome = session.JobOutcome(result, job);
  if (!outcome.Ok()) return outcome;
  // A null answer pointer counts as no bytes, whatever the job's count says, so the vector is
  // built from an empty range.
  const size_t count = bytes.answerBytes != nullptr ? bytes.answerByteCount : 0;
  const std::vector<uint8_t> answer(bytes.answerBytes, bytes.answerBytes + count);
  report->json["answer"] = FormatHex(answer, 0);
  if (de2) {
    report->lines.push_back("answer: " + (answer.empty() ? "(none)" : FormatHex(answer)));
    return outcome;
  }
  // The universal service replaces the lengths by the answer's.
  const size_t split = std::min<size_t>(bytes.parameterLength, answer.size());
  const std::vector<uint8_t> answerParameters(answer.begin(), answer.begin() + split);
  const std::vector<uint8_t> answerData(answer.begin() + split, answer.end());
  report->json["parameters"] = FormatHex(answerParameters, 0);
  report->json["data"] = FormatHex(answerData, 0);
  report->lines.push_back("answer parameters: " + FormatHex(answerParameters));
  report->lines.push_back("answer data: " + FormatHex(answerData));
  return outcome;
}

// --- demo ---------------------------------------------------------------------------

struct DemoStep {
  std::string title;
  Invocation invocation;
  bool compareWithFile = false;  // an upload into memory, told only as equal or not
};

// Runs a fixed list of steps through RunCommand, so that a step does what the command of that name
// does. The order matters: the read back follows the write, the download needs the file the first
// upload made, and the last upload is compared with that file. The first failed step ends the
// list, and its outcome becomes the demo's.
Outcome Demo(Session& session, const Invocation& inv, Report* report) {
  fs::path dir = inv.demoDir;
  bool ownDir = false;
  if (dir.empty()) {
    // Without a directory from the user the demo makes one with a random name, so that runs side
    // by side are unlikely to share a file. ownDir remembers to remove it; a directory the user
    // named stays, with the block file in it.
    std::random_device random;
    dir = fs::temp_directory_path() / ("kiv-demo-" + std::to_string(random()));
    ownDir = true;
  }
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return UsageFailure(report, "cannot create " + dir.string() + ": " + error.message());
  const std::string file = (dir / "demo-block.bin").string();

  auto make = [&](const char* command) {
    // Only the line options and the command are carried over. The other fields keep their
    // defaults, so the demo's own arguments do not reach its steps.
    Invocation step;
    step.line = inv.line;
    step.command = command;
    return step;
  };
  std::vector<DemoStep> steps;
  steps.push_back({"ping the station", make("ping")});
  steps.push_back({"read its FDL status", make("status")});
  DemoStep read{"read two variables", make("read")};
  read.invocation.items = DemoContent::Items();
  steps.push_back(read);
  DemoStep write{"write the counter", make("write")};
  // The item written here is the one the next step reads, so the report shows the value before and
  // after.
  write.invocation.items = {DemoContent::Items()[0], "4/0102"};
  steps.push_back(write);
  DemoStep readBack{"read it back", make("read")};
  readBack.invocation.items = {DemoContent::Items()[0]};
  steps.push_back(readBack);
  DemoStep upload{"upload a block into a file", make("upload")};
  upload.invocation.blockName = DemoContent::kBlockName;
  upload.invocation.file = file;
  steps.push_back(upload);
  DemoStep download{"download the file back as another block", make("download")};
  download.invocation.blockName = DemoContent::kCopyName;
  download.invocation.file = file;
  steps.push_back(download);
  // No file is set, so Upload takes its memory way and leaves the bytes as hex in the report's
  // "data", which the loop below compares with the file.
  DemoStep check{"upload the copy into memory", make("upload")};
  check.invocation.blockName = DemoContent::kCopyName;
  check.compareWithFile = true;
  steps.push_back(check);
  steps.push_back({"start the program", make("start")});
  steps.push_back({"stop the program", make("stop")});

  json stepsJson = json::array();
  Outcome outcome;
  int number = 0;
  for (const auto& step : steps) {
    Report stepReport;
    // Each step fills a report of its own, which is indented into the demo's lines and added to
    // the JSON list. The outcome is the outer one, so the last step that ran decides what the demo
    // returns.
    outcome = RunCommand(session, step.invocation, &stepReport);
    ++number;
    report->lines.push_back(std::to_string(number) + ". " + step.title + " (kiv " +
                            step.invocation.command + ")");
    if (step.compareWithFile && outcome.Ok()) {
      bool ok = false;
      const auto original = ReadFile(file, &ok);
      // ok is part of the test because an unreadable file reads as empty and could match a missing
      // "data", which value() turns into an empty string.
      const bool same = ok && stepReport.json.value("data", "") == FormatHex(original, 0);
      stepReport.lines = {"block " + std::string(DemoContent::kCopyName) + ": " +
                          Counted(original.size(), "byte") + ", " +
                          (same ? "the same as the file" : "NOT the same as the file")};
      stepReport.json["sameAsFile"] = same;
      // The comparison has used the block's bytes; dropping them keeps the demo's JSON short.
      stepReport.json.erase("data");
      // The upload itself went well, so a difference has to be made a failure here for Stop to end
      // the loop and the demo to return it.
      if (!same) outcome.result = kiv::kResultFailed;
    }
    for (const auto& line : stepReport.lines) report->lines.push_back("   " + line);
    if (!outcome.Ok()) report->lines.push_back("   failed: " + DescribeFailure(outcome));
    stepReport.json["step"] = step.title;
    stepReport.json["command"] = step.invocation.command;
    stepReport.json["outcome"] = OutcomeJson(outcome);
    stepsJson.push_back(stepReport.json);
    // Tested after the step was added to the report, so the failed step appears there too.
    if (Stop(outcome)) break;
  }
  report->json["steps"] = stepsJson;
  // The loop breaks instead of returning, so the directory is removed after a failed or
  // interrupted step as well. An error of the removal is not told.
  if (ownDir) fs::remove_all(dir, error);
  return outcome;
}

}  // namespace

// Called by RunInvocation, and by Demo for its steps. The commands watch, plot and ports do not
// belong here: RunInvocation handles them before it makes a session, and here they would be
// unknown.
Outcome RunCommand(Session& session, const Invocation& inv, Report* report) {
  const std::string& command = inv.command;
  if (command == "ping") return Ping(session, report);
  if (command == "status") return Status(session, report);
  if (command == "read") return Read(session, inv, report);
  if (command == "write") return Write(session, inv, report);
  if (command == "upload") return Upload(session, inv, report);
  if (command == "download") return Download(session, inv, report);
  if (command == "start") return Program(session, true, report);
  if (command == "stop") return Program(session, false, report);
  if (command == "associate") return Associate(session, inv, report);
  if (command == "universal") return Bytes(session, inv, false, report);
  if (command == "de2") return Bytes(session, inv, true, report);
  if (command == "demo") return Demo(session, inv, report);
  if (command == "scan") return Scan(session, inv, report);
  return UsageFailure(report, "unknown command " + command);
}

// Carries one command from its options to the exit status: it makes the session, opens the line,
// runs the command and closes the line, then settles status and failure text, and prints last.
// watch, plot and ports leave at the top and return their own status.
int RunInvocation(const Invocation& inv) {
  if (inv.command == "watch") return RunWatch(inv);
  if (inv.command == "plot") return RunPlot(inv);
  if (inv.command == "ports") return RunPorts(inv);
  const bool json = inv.line.json;
  const bool scan = inv.command == "scan";
  // Tags on lines of the tag file: every line on a manager of its own, side
  // by side; the frame hook and the waiting line are one per process.
  const bool severalLines =
      (inv.command == "read" || inv.command == "write") && VariablesUseOtherLines(inv);
  LineOptions own = scan ? ScanLineOptions(inv.line) : inv.line;
  // Only switched on here, never off, so a setting that came with the options stays. own is a
  // copy, and inv.line stays as given for the messages below.
  own.independent = own.independent || severalLines;
  Session session(own);
  if (severalLines) session.TakeFrameHook(false);
  // Refused before the line is opened. The usual ending is not reached from here, so the JSON
  // object is put together by hand with the same schema and exit status fields.
  if (severalLines && inv.line.trace) {
    const std::string reason = inv.command +
                               ": --trace shows the frames of one line, and these tags are on "
                               "several; give --port, or leave --trace out";
    if (json) {
      Report refused;
      refused.json["command"] = inv.command;
      refused.json["schema"] = kJsonSchema;
      refused.json["exitStatus"] = kExitUsage;
      refused.json["error"] = ErrorJson(kExitUsage, "bad arguments", "kiv: " + reason);
      std::printf("%s\n", refused.json.dump(2).c_str());
    } else {
      std::fprintf(stderr, "kiv: %s\n", reason.c_str());
    }
    return kExitUsage;
  }
  // A scan draws its own line of progress.
  if (!scan && !severalLines) {
    // Given in the order in which POSIX lets one override the next: LC_ALL, then LC_CTYPE, then
    // LANG.
    session.ShowWaitingLine(
        LocaleIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")));
  }
  Report report;
  report.json["command"] = inv.command;
  // The command may be waiting inside the library when the interrupt comes, so the handler ends
  // the job and a dial besides telling the progress. It holds a reference to session and must be
  // taken away before the session is closed.
  InterruptWatch::SetHandler([&session] {
    session.EraseWaitingLine();
    session.Progress().Interrupt();
    session.Manager().TerminateJob();
    KivAbandonModemDial();  // a dial in progress gives up too
  });

  Outcome outcome;
  std::string error;
  bool ran = false;
  bool usage = false;
  // The failure, told once: on standard error after "kiv: ", or as JSON.
  std::string failure;
  // Open fails in two ways. False means bad arguments, with the reason in error; true with an
  // outcome that is not good means that the line could not be used, and that keeps its own codes
  // for the status.
  if (!session.Open(&outcome, &error)) {
    outcome.result = -1;
    usage = true;
    failure = error;
    report.json["usageError"] = error;
  } else if (!outcome.Ok()) {
    report.json["connect"] = OutcomeJson(outcome);
    failure = DescribeLineFailure(session, inv.line.port, outcome);
  } else if (!InterruptWatch::Interrupted()) {
    if (!json && session.Embedded() && inv.command == "demo") {
      std::printf("embedded station %u on %s\n", session.Station(), session.Device().c_str());
    }
    outcome = RunCommand(session, inv, &report);
    // Stays false when the line did not open or an interrupt came before the command. The branches
    // below need it, because only a command that ran has lines and failures to tell.
    ran = true;
  }
  // Removed before Close, so a late Ctrl-C does not work on a session that is being closed.
  InterruptWatch::SetHandler(nullptr);
  session.Close();

  // Read once, so that the status, the text and the JSON agree even if another interrupt comes
  // while they are built.
  const bool interrupted = InterruptWatch::Interrupted();
  usage = usage || outcome.result < 0;
  int status = usage ? kExitUsage : ExitStatusFor(outcome, interrupted);
  // A failed item changes the status only of a run that was good otherwise; a failure of the whole
  // command keeps its own status.
  if (status == kExitOk && !report.itemFailure.empty()) {
    status = kExitItemFailed;
    failure = report.itemFailure;
  }
  // Further failures, each on a line of its own after the first.
  std::vector<std::string> further;
  if (ran && usage) {
    // A usage failure found by the command left its reason in the report's lines; they are joined
    // by "; " into the one message.
    for (const auto& line : report.lines) failure += (failure.empty() ? "" : "; ") + line;
  } else if (ran && !outcome.Ok() && !report.failures.empty()) {
    // Read and write: the failures of some stations, the values of the others.
    failure = inv.command + ": " + (interrupted ? "interrupted, " : "") + report.failures.front();
    // Starts at 1, because the first failure is already in the main message.
    for (size_t i = 1; i < report.failures.size(); ++i) {
      further.push_back(inv.command + ": " + report.failures[i]);
    }
    if (!report.itemFailure.empty()) further.push_back(report.itemFailure);
  } else if (ran && !outcome.Ok() && inv.command != "demo") {
    // The demo does not come here: its own lines already name the step that failed. On an
    // interrupt it still gets the plain word from the last branch.
    Outcome plain = outcome;
    plain.note.clear();
    failure = inv.command + ": " + (interrupted ? "interrupted, " : "") +
              (outcome.note.empty() ? "" : outcome.note + ": ") + DescribeFailure(plain);
    // A ping tells only the result class: a failure of it is a silent station.
    const bool silent = StationWasSilent(outcome) ||
                        (inv.command == "ping" && outcome.result == kiv::kResultFailed);
    // A protocol mismatch goes before the hint about silence, and both replace the plain text set
    // above while keeping its codes in brackets. An interrupted command gets no such hint, since
    // the interrupt may be why no answer came.
    const std::string mismatch = ProtocolMismatch(inv.line.port, outcome.code);
    if (!mismatch.empty()) {
      failure = inv.command + ": " + mismatch + " [" + DescribeFailure(plain) + "]";
    } else if (!interrupted && silent && !scan) {
      failure =
          inv.command + ": " +
          SilenceHint(inv.line, session.Watch().NoiseBytes(), session.Watch().StationFrames(),
                      session.RoundTripMs()) +
          " [" + DescribeFailure(plain) + "]";
    }
  } else if (interrupted && failure.empty()) {
    failure = "interrupted";
  }
  // Asked after Close; the session object itself lives until this function returns.
  const std::vector<std::string> violations = session.StationViolations();
  if (json) {
    report.json["schema"] = kJsonSchema;
    report.json["outcome"] = OutcomeJson(outcome);
    report.json["exitStatus"] = status;
    report.json["interrupted"] = interrupted;
    if (session.Embedded()) report.json["device"] = session.Device();
    if (!violations.empty()) report.json["stationViolations"] = violations;
    if (status != kExitOk) {
      // The exit status is the code of last resort: usage errors and failed items keep it, a
      // refusal or a nonzero outcome code replaces it below.
      long long code = status;
      std::string text = usage ? "bad arguments" : ResultClassName(outcome.result);
      if (status == kExitItemFailed) {
        text = "an item failed";
      } else if (!usage && outcome.result == kiv::kResultRefused) {
        // The class is the high byte and the code the low one: 0x81 and 0x04 give 0x8104, which is
        // 33028 in the JSON.
        code = outcome.errorClass << 8 | outcome.errorCode;
        text = "the station refused with error class " + Hex8(outcome.errorClass) +
               ", error code " + Hex8(outcome.errorCode);
      } else if (!usage && outcome.code != 0) {
        code = outcome.code;
        text = DescribeCode(outcome.result, outcome.code);
      }
      // failure can be empty here, as after a failed demo step; the short text then stands in for
      // it.
      report.json["error"] = ErrorJson(code, text, "kiv: " + (failure.empty() ? text : failure));
    }
    std::printf("%s\n", report.json.dump(2).c_str());
  } else {
    // The lines of a usage error are already joined into failure and would otherwise be shown
    // twice.
    if (!usage && (ran || failure.empty())) {
      for (const auto& line : report.lines) std::printf("%s\n", line.c_str());
    }
    if (!failure.empty()) std::fprintf(stderr, "kiv: %s\n", failure.c_str());
    for (const auto& line : further) std::fprintf(stderr, "kiv: %s\n", line.c_str());
    // Violations are told but do not change the status, which is settled by now.
    for (const auto& line : violations) {
      std::fprintf(stderr, "kiv: the station saw a broken rule: %s\n", line.c_str());
    }
  }
  // Writes out what is still buffered, the bytes of a raw upload included, before the caller gets
  // the status.
  std::fflush(stdout);
  return status;
}

}  // namespace kivcli
