// Explanations a field engineer can act on: why a line could not be opened,
// what to check when a station stays silent, which subcommands there are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CliDevice.h"
#include "CliOptions.h"
#include "CliReport.h"
#include "CliSession.h"

namespace kivcli {

// The device the library opens for --port: the path itself, or for COMn the
// device port number n-1 stands for ("/dev/ttyS<n-1>" unless mapped).
std::string DeviceOfPort(const std::string& port);

// What a failed open of `port` means, from the device's state as the tool
// finds it: missing, not permitted (advice from its owner, group and mode), a
// folder, a file, a device that is no serial line, in use, or else the
// system's text the library was given; names the path and the COM-number
// mapping used.
std::string ExplainOpenFailure(const std::string& port, const std::string& device, int portNumber,
                               const std::string& systemText);

// What to do about a device this user may not open, from its owner, group and
// mode bits and the user's groups.
std::string PermissionAdvice(const DeviceFacts& facts);

// The message for a line that did not open: for a port that failed to open,
// explained from the device's state (ExplainOpenFailure) with the outcome
// behind it; otherwise the device and the outcome.
std::string DescribeLineFailure(const Session& session, const std::string& port,
                                const Outcome& outcome);

// True for an outcome that says the station never answered at all.
bool StationWasSilent(const Outcome& outcome);

// What to check when the station did not answer: address, baud rate, parity,
// data and stop bits, the cable (and the modem on a modem line).
// On a network port with a measured round trip (ms), also the --timeout
// that allows for it.
std::string SilentStationHint(const LineOptions& line, double roundTripMs = 0);

// The hint for a station that gave no answer: SilentStationHint, or when
// bytes arrived that made no frame, that they were noise and to check the
// baud rate and parity first.
std::string SilenceHint(const LineOptions& line, uint64_t noiseBytes, uint64_t stationFrames,
                        double roundTripMs = 0);

// "unknown subcommand 'x'; the subcommands are: ping, status, ..." or, with
// an empty name, "a subcommand is required; ...".
std::string SubcommandMessage(const std::string& unknown, const std::vector<std::string>& valid);

}  // namespace kivcli
