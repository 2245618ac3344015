// A line behind a device server: every exchange with the station also waits
// for the network's round trip. The hint that names the timeout to raise, with
// a number from the measured round trip, in the same words for every tool.
#pragma once

#include <string>

namespace kivtools {

// True for "tcp://HOST:PORT" and "rfc2217://HOST:PORT" (any case).
bool IsNetworkPort(const std::string& port);

// A read job is a request with its acknowledgement and a poll with its
// answer: at least two round trips. The round trip a job's duration shows.
int RoundTripOfJobMs(int jobMs);

// The timeout to raise to: the one in force and twice the round trip more,
// rounded up to 100 ms.
int RaisedTimeoutMs(int timeoutMs, int roundTripMs);

// "behind a device server every exchange also waits for the network round
// trip, here about 212 ms: raise OPTION to 1000 (twice the round trip more)".
// `option` as the user sets it: "--timeout", "timeout_ms".
std::string SlowRoundTripHint(int roundTripMs, int timeoutMs, const std::string& option);

}  // namespace kivtools
