// What the tool says about ports of a device server (tcp://, rfc2217://).
#pragma once

#include <string>

namespace kivcli {

// True for a --port that names a network port.
bool IsNetworkPort(const std::string& port);

// What a failed open of a network port means, from the library's notice text.
std::string ExplainNetworkOpenFailure(const std::string& port, const std::string& systemText);

// What to raise when a station behind a device server stays silent; with a
// measured round trip (ms, 0 when none) also the --timeout that allows for it,
// from the --timeout given (-1: none, the default 10 s).
std::string NetworkLatencyHint(double roundTripMs = 0, int64_t timeoutMs = -1);

// The --timeout that gives every wait for a silent station two round trips
// more: each of the two sends of a request waits its share.
int64_t TimeoutForRoundTrip(double roundTripMs, int64_t timeoutMs);

}  // namespace kivcli
