// Network port paths taken apart: the schemes, the three host forms, and the
// paths that are refused.
#include <gtest/gtest.h>

#include "PortUrl.h"

namespace {

using kiv::platform::PortScheme;
using kiv::platform::PortUrl;

// Each row gives a path, the verdict the parser must return and the parts it must yield; in
// refused rows the parts are fillers that are not compared.
struct UrlCase {
  const char* path;
  bool ok;
  PortScheme scheme;
  const char* host;
  uint16_t port;
};

TEST(PortUrl, SplitsSchemeHostAndPort) {
  // The port limits are tried on both sides: 1 and 65535 pass, 0 and 65536 do not, and 65536 would
  // wrap to 0 in a uint16_t.
  const UrlCase cases[] = {
      {"tcp://127.0.0.1:4001", true, PortScheme::kTcp, "127.0.0.1", 4001},
      {"rfc2217://plc-7.example:2217", true, PortScheme::kRfc2217, "plc-7.example", 2217},
      {"TCP://[::1]:65535", true, PortScheme::kTcp, "::1", 65535},
      {"rfc2217://[fe80::1%eth0]:1", true, PortScheme::kRfc2217, "fe80::1%eth0", 1},
      {"tcp://host:0", false, PortScheme::kTcp, "", 0},
      {"tcp://host:65536", false, PortScheme::kTcp, "", 0},
      {"tcp://host:", false, PortScheme::kTcp, "", 0},
      {"tcp://:4001", false, PortScheme::kTcp, "", 0},
      {"tcp://host", false, PortScheme::kTcp, "", 0},
      {"tcp://host:40x1", false, PortScheme::kTcp, "", 0},
      {"tcp://host:4001/", false, PortScheme::kTcp, "", 0},
      {"tcp://::1:4001", false, PortScheme::kTcp, "", 0},
      {"tcp://[::1:4001", false, PortScheme::kTcp, "", 0},
      {"tcp://[::1]4001", false, PortScheme::kTcp, "", 0},
      {"tcp://a b:1", false, PortScheme::kTcp, "", 0},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(kiv::platform::IsNetworkPath(c.path));
    PortUrl url;
    // A wrong verdict ends the test here, so later rows do not run.
    ASSERT_EQ(kiv::platform::ParsePortUrl(c.path, &url), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url.scheme, c.scheme);
    // Brackets are stripped but a zone stays: "[fe80::1%eth0]" gives "fe80::1%eth0".
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
  }
}

TEST(PortUrl, DevicePathsAreNoNetworkPaths) {
  for (const char* path : {"/dev/ttyUSB0", "COM3", "tcp:/host:1", "socket://h:1", "", "tcp"}) {
    EXPECT_FALSE(kiv::platform::IsNetworkPath(path)) << path;
  }
  EXPECT_FALSE(kiv::platform::IsNetworkPath(nullptr));
}

}  // namespace
