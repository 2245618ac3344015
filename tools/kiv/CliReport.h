// How the tool reports the outcome of a library call: the result class, the
// error code by name and number (or the system's text for a system code), the
// station's error class and code for a refusal, and the exit status.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kivcli {

// Exit statuses besides the result classes 0 to 5, 8 and 16, which the tool
// returns as they are.
enum ExitStatus : int {
  kExitOk = 0,
  kExitItemFailed = 9,     // read/write: the job ran, an item's return code was not 0xFF
  kExitUsage = 64,         // bad arguments
  kExitInternal = 70,      // the tool itself failed
  kExitInterrupted = 130,  // Ctrl-C: the job was terminated or the dial abandoned
};

struct Outcome {
  int result = 0;          // result class of the call
  uint32_t code = 0;       // error code, or the system's code
  uint8_t errorClass = 0;  // the station's bytes, for result class 4
  uint8_t errorCode = 0;
  std::string note;  // what the library said besides, e.g. a notice

  bool Ok() const { return result == 0; }
};

// The outcome of an HMI call from its packed word: result class in bits 31..16;
// below it the station's error class and code for class 4, else the code.
Outcome FromPacked(uint32_t packed);

// "FAILED" for result class 1, and so on; "RESULT_<n>" for values without one.
std::string ResultClassName(int result);

// True when `code`, reported with `result`, is a system code rather than one
// of the library's own.
bool IsSystemCode(int result, uint32_t code);

// "REQUEST_REPEATS (282, 0x011A): no sending of the request was acknowledged",
// or "system code 2: No such file or directory".
std::string DescribeCode(int result, uint32_t code);

// One line for a failed outcome: "result class 4 (REFUSED): the station refused
// with error class 0x81, error code 0x04", or with the code described.
std::string DescribeFailure(const Outcome& outcome);

// The outcome as JSON: {"result", "resultName", and "code", "codeName",
// "codeText", "systemCode" or "errorClass", "errorCode"}.
nlohmann::json OutcomeJson(const Outcome& outcome);

// The tool's exit status for an outcome: its result class, or kExitInterrupted
// whenever the user interrupted the call (whatever it ended with).
int ExitStatusFor(const Outcome& outcome, bool interrupted);

}  // namespace kivcli
