// The JSON form of the tool's output (--json): one object on standard output
// with the schema version, and failures as an "error" object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kivcli {

// The version of the JSON layout; raised when a documented field changes.
constexpr int kJsonSchema = 1;

// {"code": code, "text": what the code means, "message": the line the tool
// prints without --json, "kiv: " included}.
nlohmann::json ErrorJson(long long code, const std::string& text, const std::string& message);

// A bad command line: "kiv: message" and the hint on standard error, or with
// json the object {"schema", "command": null, "exitStatus", "error"} on
// standard output.
void PrintUsageError(bool json, const std::string& message, int exitStatus);

}  // namespace kivcli
