// Several kiv processes, one after the other, on one line and one station:
// the requests of different processes never share a PDU reference, so that
// an answer the station gives late to one process's request cannot pass for
// the next process's.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Station.h"
#include "ToolProcess.h"

namespace {

TEST(KivLineSharing, ProcessesOnOneLineStartTheirPduReferencesApart) {
  kivsim::Station station;
  const std::string device = station.OpenPty();
  ASSERT_FALSE(device.empty());
  const std::vector<uint8_t> item = {0x10, 0x08, 0, 1, 0, 0, 0, 0, 0, 0};
  station.SetVar(item, {0xBE, 0xEF});
  station.Start();

  // Within one second, as hosts that run one job per process do.
  constexpr int kProcesses = 3;
  for (int i = 0; i < kProcesses; ++i) {
    const kivtest::ToolResult r =
        kivtest::RunTool({KIV_TOOL_PATH, "--timing", "pollInterval=2", "--timing", "idleSleep=5",
                          "--port", device, "read", "10 08 00 01 00 00 00 00 00 00"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  }
  station.Stop();

  std::vector<uint16_t> references;
  for (const kivsim::LoggedFrame& f : station.Log()) {
    if (f.fromMaster && f.bytes.size() > 12 && f.bytes[0] == 0x68)
      references.push_back(static_cast<uint16_t>(f.bytes[11] << 8 | f.bytes[12]));
  }
  ASSERT_EQ(references.size(), static_cast<size_t>(kProcesses));
  // Each process starts its count at a random point: equal starts are a
  // chance of 1 in 32768 for each pair.
  EXPECT_EQ(std::set<uint16_t>(references.begin(), references.end()).size(), references.size())
      << "references " << references[0] << " " << references[1] << " " << references[2];
  EXPECT_TRUE(station.Violations().empty());
}

}  // namespace
