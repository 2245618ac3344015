/*
 * Turns the result of a library call into an Outcome, and an Outcome into text, JSON or an exit
 * status. DescribeFailure and OutcomeJson branch alike: for a refusal the station's two bytes
 * count, for the other classes the code does. Both rely on IsSystemCode to decide whether a code
 * is looked up in the library's tables or in the system's error texts. Nothing here keeps state
 * between calls.
 */
#include "CliReport.h"

#include <kiv/KivErrors.h>
#include <kiv/KivPlatform.h>
#include "CliHex.h"

namespace kivcli {

// The upper 16 bits decide how the lower 16 are read: 0x00048104 gives class 4 with error class
// 0x81 and error code 0x04, while 0x0001011A gives class 1 with code 282. The fields of the
// reading not taken keep their zero defaults.
Outcome FromPacked(uint32_t packed) {
  Outcome outcome;
  outcome.result = static_cast<int>(packed >> 16);
  if (outcome.result == kiv::kResultRefused) {
    outcome.errorClass = static_cast<uint8_t>(packed >> 8);
    outcome.errorCode = static_cast<uint8_t>(packed);
  } else {
    outcome.code = packed & 0xFFFF;
  }
  return outcome;
}

std::string ResultClassName(int result) {
  switch (result) {
    case kiv::kResultOk: return "OK";
    case kiv::kResultFailed: return "FAILED";
    case kiv::kResultSystem: return "SYSTEM";
    case kiv::kResultTimeout: return "TIMEOUT";
    case kiv::kResultRefused: return "REFUSED";
    case kiv::kResultBodyTimeout: return "BODY_TIMEOUT";
    case kiv::kResultShortAck: return "SHORT_ACK";
    case kiv::kResultNoAnswer: return "NO_ANSWER";
    case kiv::kResultTerminated: return "TERMINATED";
    case kiv::kResultModemAbandoned: return "MODEM_ABANDONED";
    default: return "RESULT_" + std::to_string(result);
  }
}

bool IsSystemCode(int result, uint32_t code) {
  if (result == kiv::kResultSystem) {
    // The serial waits report a few codes of their own with result class 2.
    switch (code) {
      case kiv::kErrWriteWait:
      case kiv::kErrWriteTimeout:
      case kiv::kErrReadWait:
      case kiv::kErrReadTimeout:
      case kiv::kErrCrc: return false;
      // In this class an unlisted number is the system's even if the library has a name for the
      // same number.
      default: return true;
    }
  }
  // In the other classes a code is the system's only when it is nonzero and the library has no
  // name for it.
  return code != 0 && kiv::KivErrorName(code) == nullptr;
}

std::string DescribeCode(int result, uint32_t code) {
  if (IsSystemCode(result, code)) {
    return "system code " + std::to_string(code) + ": " + kiv::platform::SystemErrorText(code);
  }
  const char* name = kiv::KivErrorName(code);
  const char* text = kiv::KivErrorText(code);
  std::string line = std::string(name != nullptr ? name : "CODE") + " (" + std::to_string(code) +
                     ", " + Hex16(code) + ")";
  if (text != nullptr) line += std::string(": ") + text;
  return line;
}

std::string DescribeFailure(const Outcome& outcome) {
  std::string line = "result class " + std::to_string(outcome.result) + " (" +
                     ResultClassName(outcome.result) + ")";
  if (outcome.result == kiv::kResultRefused) {
    line += ": the station refused with error class " + Hex8(outcome.errorClass) + ", error code " +
            Hex8(outcome.errorCode);
  } else if (outcome.code != 0) {
    line += ": " + DescribeCode(outcome.result, outcome.code);
  }
  if (!outcome.note.empty()) line += " (" + outcome.note + ")";
  return line;
}

nlohmann::json OutcomeJson(const Outcome& outcome) {
  nlohmann::json json = {{"result", outcome.result},
                         {"resultName", ResultClassName(outcome.result)}};
  if (outcome.result == kiv::kResultRefused) {
    json["errorClass"] = outcome.errorClass;
    json["errorCode"] = outcome.errorCode;
  } else if (outcome.result != kiv::kResultOk || outcome.code != 0) {
    // A failure without a code still gets a "code" of 0, whereas DescribeFailure leaves a zero
    // code out.
    json["code"] = outcome.code;
    if (IsSystemCode(outcome.result, outcome.code)) {
      json["systemCode"] = true;
      json["codeText"] = kiv::platform::SystemErrorText(outcome.code);
    } else if (const char* name = kiv::KivErrorName(outcome.code)) {
      json["codeName"] = name;
      json["codeText"] = kiv::KivErrorText(outcome.code);
    }
  }
  if (!outcome.note.empty()) json["note"] = outcome.note;
  return json;
}

int ExitStatusFor(const Outcome& outcome, bool interrupted) {
  if (interrupted) return kExitInterrupted;
  // A POSIX exit status keeps only the low 8 bits, so a result of 256 would reach the shell as 0,
  // a success.
  if (outcome.result < 0 || outcome.result > 0xFF) return kExitInternal;
  return outcome.result;
}

}  // namespace kivcli
