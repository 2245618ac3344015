// What the tool says about ports of a device server (tcp://, rfc2217://).
#pragma once

#include <cstdint>
#include <string>

namespace kivcli {

// True for a --port that names a network port.
bool IsNetworkPort(const std::string& port);

// What a failed open of a network port means, from the library's notice text.
std::string ExplainNetworkOpenFailure(const std::string& port, const std::string& systemText);

// The library's message for a port whose server speaks the other protocol
// (kErrNotRfc2217Server, kErrTelnetOnRawPort), with the port's own host and
// port number in it; empty for any other code.
std::string ProtocolMismatch(const std::string& port, uint32_t code);

// What to raise when a station behind a device server stays silent; with a
// measured round trip (ms, 0 when none) the gateway's words with the
// --timeout that allows for it, from the --timeout given (-1: none, the
// default 10 s).
std::string NetworkLatencyHint(double roundTripMs = 0, int64_t timeoutMs = -1);

}  // namespace kivcli
