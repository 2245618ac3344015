/*
 * Recognises ports reached over a network and words the failures typical of them. The functions
 * keep no state and only build text: one recognises the port, two explain why it did not open or
 * speaks another protocol, and one suggests longer timeouts from a measured round trip.
 */
#include "CliNetwork.h"

#include <kiv/KivErrors.h>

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

std::string ProtocolMismatch(const std::string& port, uint32_t code) {
  // Any other code gives an empty string, so the caller can tell that no mismatch was found.
  if (code != kiv::kErrNotRfc2217Server && code != kiv::kErrTelnetOnRawPort) return {};
  std::string text = kiv::KivErrorText(code);
  const size_t scheme = port.find("://");
  const std::string address = scheme == std::string::npos ? port : port.substr(scheme + 3);
  // Puts the real address in place of the 9-character placeholder; a text without it stays as it
  // is.
  const size_t at = text.find("HOST:PORT");
  if (at != std::string::npos && !address.empty()) text.replace(at, 9, address);
  return text;
}

std::string ExplainNetworkOpenFailure(const std::string& port, const std::string& systemText) {
  // The library's own text for an rfc2217:// server that is not one.
  if (systemText == kiv::KivErrorText(kiv::kErrNotRfc2217Server))
    return "cannot connect to " + port + ": " + ProtocolMismatch(port, kiv::kErrNotRfc2217Server);
  return "cannot connect to " + port + (systemText.empty() ? "" : ": " + systemText) +
         "; check the host, the port number, that the device server runs and that "
         "modemConnectTimeout (--timing modemConnectTimeout=MS) gives it time to answer";
}

std::string NetworkLatencyHint(double roundTripMs, int64_t timeoutMs) {
  const std::string timings =
      "ackTimeout, responseTimeout, bodyTimeout and statusTimeout by twice the round trip "
      "(--timing NAME=MS; docs/device-servers.md)";
  // Below 1 ms, zero included, there is no useful figure to quote, so the hint stays general.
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
