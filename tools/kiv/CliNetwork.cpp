#include "CliNetwork.h"

#include <cctype>
#include <cmath>
#include <cstdint>

namespace kivcli {

bool IsNetworkPort(const std::string& port) {
  std::string lower;
  for (const char c : port.substr(0, 10)) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.rfind("tcp://", 0) == 0 || lower.rfind("rfc2217://", 0) == 0;
}

std::string ExplainNetworkOpenFailure(const std::string& port, const std::string& systemText) {
  return "cannot connect to " + port + (systemText.empty() ? "" : ": " + systemText) +
         "; check the host, the port number, that the device server runs and that "
         "modemConnectTimeout (--timing modemConnectTimeout=MS) gives it time to answer";
}

int64_t TimeoutForRoundTrip(double roundTripMs, int64_t timeoutMs) {
  // The default: ackTimeout 5000 ms, sent twice.
  const int64_t base = timeoutMs >= 0 ? timeoutMs : 10000;
  // Two sends each waiting 2R more; rounded up to 100 ms.
  const auto more = static_cast<int64_t>(std::ceil(4 * roundTripMs));
  return (base + more + 99) / 100 * 100;
}

std::string NetworkLatencyHint(double roundTripMs, int64_t timeoutMs) {
  std::string hint =
      "; behind a device server every exchange also waits for a network round trip: raise "
      "ackTimeout, responseTimeout, bodyTimeout and statusTimeout by twice the round trip "
      "(--timing NAME=MS; docs/device-servers.md)";
  if (roundTripMs >= 1) {
    hint += "; the round trip measured " + std::to_string(static_cast<int64_t>(roundTripMs + 0.5)) +
            " ms: try --timeout " + std::to_string(TimeoutForRoundTrip(roundTripMs, timeoutMs));
  }
  return hint;
}

}  // namespace kivcli
