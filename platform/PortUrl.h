// Port paths that name a network port instead of a device:
//   tcp://HOST:PORT      the raw byte stream of a device server's port
//   rfc2217://HOST:PORT  Telnet with the COM-PORT-OPTION (line settings sent)
// HOST is a name, an IPv4 address or an IPv6 address in brackets ("[::1]").
#pragma once

#include <cstdint>
#include <string>

namespace kiv::platform {

enum class PortScheme : uint8_t { kTcp, kRfc2217 };

struct PortUrl {
  PortScheme scheme = PortScheme::kTcp;
  std::string host;  // without brackets
  uint16_t port = 0;
};

// True when the path starts with one of the schemes (case-insensitive); such a
// path is never opened as a file.
bool IsNetworkPath(const char* path);

// Splits a network path; false for one that is not well formed (no host, a
// port outside 1..65535, an unclosed bracket, text after the port).
bool ParsePortUrl(const char* path, PortUrl* url);

}  // namespace kiv::platform
