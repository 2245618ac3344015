#include "CliNetwork.h"

#include <cctype>
#include <cstdint>

#include "RoundTrip.h"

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

std::string NetworkLatencyHint(double roundTripMs, int64_t timeoutMs) {
  const std::string timings =
      "ackTimeout, responseTimeout, bodyTimeout and statusTimeout by twice the round trip "
      "(--timing NAME=MS; docs/device-servers.md)";
  if (roundTripMs < 1) {
    return "; behind a device server every exchange also waits for a network round trip: raise " +
           timings;
  }
  // The words the gateway uses, with the --timeout in force (the default
  // waits 5000 ms twice).
  const int inForce = static_cast<int>(timeoutMs >= 0 ? timeoutMs : 10000);
  return "; " +
         kivtools::SlowRoundTripHint(static_cast<int>(roundTripMs + 0.5), inForce, "--timeout") +
         ", or raise " + timings;
}

}  // namespace kivcli
