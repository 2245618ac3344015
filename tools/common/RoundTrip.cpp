/*
 * Recognises network ports by their scheme, and turns a measured job time into a round trip, a
 * raised timeout and the hint that names it.
 */
#include "RoundTrip.h"

#include <cctype>

namespace kivtools {

bool IsNetworkPort(const std::string& port) {
  std::string lower;
  // The longer scheme has 10 characters, so the rest of the port needn't be lowered.
  for (const char c : port.substr(0, 10))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("tcp://", 0) == 0 || lower.rfind("rfc2217://", 0) == 0;
}

int RoundTripOfJobMs(int jobMs) {
  return jobMs > 0 ? (jobMs + 1) / 2 : 0;
}

int RaisedTimeoutMs(int timeoutMs, int roundTripMs) {
  const long wanted = static_cast<long>(timeoutMs) + 2L * roundTripMs;
  // Adding 99 before the integer division rounds up: 500 ms with a 212 ms trip makes 924, then
  // 1000, while 900 stays 900.
  const long rounded = (wanted + 99) / 100 * 100;
  return rounded > 600000 ? 600000 : static_cast<int>(rounded);
}

std::string SlowRoundTripHint(int roundTripMs, int timeoutMs, const std::string& option) {
  return "behind a device server every exchange also waits for the network round trip, here "
         "about " +
         std::to_string(roundTripMs) + " ms: raise " + option + " to " +
         std::to_string(RaisedTimeoutMs(timeoutMs, roundTripMs)) + " (twice the round trip more)";
}

}  // namespace kivtools
