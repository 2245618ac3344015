/*
 * Recognises the paths that name a network port and splits them into scheme, host and port. Both
 * public functions find the scheme through the same table lookup, so a path that IsNetworkPath
 * accepts may still be malformed for ParsePortUrl. The result is written after the last check, so
 * a malformed path leaves *url as it was.
 */
#include "PortUrl.h"

#include <cctype>
#include <cstring>

namespace kiv::platform {

namespace {

struct SchemeName {
  const char* prefix;
  PortScheme scheme;
};

constexpr SchemeName kSchemes[] = {{"tcp://", PortScheme::kTcp},
                                   {"rfc2217://", PortScheme::kRfc2217}};

const SchemeName* SchemeOf(const char* path) {
  if (!path) return nullptr;
  for (const SchemeName& s : kSchemes) {
    const size_t n = std::strlen(s.prefix);
    size_t i = 0;
    // Just the path's letter is lowered, so the prefixes in the table must be lower case; the
    // path[i] test stops at the end of a path shorter than the prefix.
    while (i < n && path[i] && std::tolower(static_cast<unsigned char>(path[i])) == s.prefix[i]) {
      ++i;
    }
    if (i == n) return &s;
  }
  return nullptr;
}

}  // namespace

bool IsNetworkPath(const char* path) {
  return SchemeOf(path) != nullptr;
}

bool ParsePortUrl(const char* path, PortUrl* url) {
  const SchemeName* scheme = SchemeOf(path);
  if (!scheme || !url) return false;
  const std::string rest = path + std::strlen(scheme->prefix);
  std::string host;
  size_t portAt = 0;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return false;
    }
    // For "[::1]:4001" close is 4, so the host is "::1" and the port starts at index 6.
    host = rest.substr(1, close - 1);
    portAt = close + 2;
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    host = rest.substr(0, colon);
    // An IPv6 address needs its brackets: its own colons would hide the port.
    if (host.find(':') != std::string::npos) return false;
    portAt = colon + 1;
  }
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']') {
      return false;
    }
  }
  const std::string digits = rest.substr(portAt);
  // Five digits at most keep the number at 99999 or below, so it cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned long port = 0;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port < 1 || port > 65535) return false;
  url->scheme = scheme->scheme;
  url->host = host;
  url->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace kiv::platform
