/*
 * Builds the JSON error object and reports a bad command line as text on standard error or as JSON
 * on standard output; both forms carry the same "kiv: " line, and exitStatus doubles as the
 * error's code in the JSON.
 */
#include "CliJson.h"

#include <cstdio>

namespace kivcli {

nlohmann::json ErrorJson(long long code, const std::string& text, const std::string& message) {
  return {{"code", code}, {"text", text}, {"message", message}};
}

void PrintUsageError(bool json, const std::string& message, int exitStatus) {
  const std::string line = "kiv: " + message;
  if (!json) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", line.c_str());
    return;
  }
  const nlohmann::json object = {{"schema", kJsonSchema},
                                 {"command", nullptr},
                                 {"exitStatus", exitStatus},
                                 {"error", ErrorJson(exitStatus, "bad arguments", line)}};
  std::printf("%s\n", object.dump(2).c_str());
  std::fflush(stdout);
}

}  // namespace kivcli
