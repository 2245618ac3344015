// kiv scan: asks every station address of a range for its link status and
// lists the stations that answered.
#pragma once

#include <cstdint>
#include <string>

#include "CliCommands.h"
#include "CliOptions.h"
#include "CliReport.h"

namespace kivcli {

class Session;

// The addresses to ask: "N" or "FROM-TO" (text empty: from..to as given).
// False with a reason when the range is malformed, outside 0..254 or empty.
bool ParseScanRange(const std::string& text, uint32_t from, uint32_t to, uint32_t* first,
                    uint32_t* last, std::string* error);

// The line options of a scan: one short attempt per address (--timeout, by
// default 50 ms, and maxStatusTimeouts 0) and the fast timing between jobs;
// --timing values apply on top.
LineOptions ScanLineOptions(const LineOptions& line);

// Runs the scan on an open session: the answering stations into the report,
// a progress line on standard error when it is a terminal. Fails (result
// class 1) when no station answered.
Outcome Scan(Session& session, const Invocation& invocation, Report* report);

}  // namespace kivcli
