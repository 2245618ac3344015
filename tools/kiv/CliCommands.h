// The subcommands of the tool, each one job family against an open session.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliOptions.h"
#include "CliReport.h"

namespace kivcli {

class Session;

// What a command tells: lines for the terminal and the same facts as JSON.
struct Report {
  std::vector<std::string> lines;
  nlohmann::json json = nlohmann::json::object();
  // The job succeeded but an item failed (the station has no such variable,
  // refused a value): the exit status is kExitItemFailed, told by this text.
  std::string itemFailure;
  // Jobs that failed while others ran (read and write over several stations
  // and lines): each failure in words, told after the values that came.
  std::vector<std::string> failures;
};

// Runs the invocation's subcommand on an open session.
Outcome RunCommand(Session& session, const Invocation& invocation, Report* report);

// The whole run: opens the session, runs the command, prints the report (text
// on standard output, failures on standard error; or one JSON object) and
// returns the exit status.
int RunInvocation(const Invocation& invocation);

}  // namespace kivcli
