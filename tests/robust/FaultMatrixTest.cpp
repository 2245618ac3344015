// Every fault the simulated station can inject, in every phase of every
// service, through the manager's public calls over a pseudo-terminal: the job
// ends with its result class and code within the configured timeouts, nothing
// writes into its record after the call returned, and the next job on the same
// manager succeeds after the line reset. One cell per CTest entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FaultCells.h"
#include "KivErrors.h"
#include "RobustJobs.h"
#include "RobustRig.h"

namespace robust {
// Test names say which cell failed; the bytes of the record would not.
void PrintTo(const Cell& cell, std::ostream* os) {
  *os << cell.name;
}
}  // namespace robust

namespace {

using robust::Cell;

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, EndsWithItsCodeAndTheNextJobSucceeds) {
  const Cell& c = GetParam();
  robust::Rig rig(c.crc);
  ASSERT_TRUE(rig.Open());
  kivsim::Station& station = rig.station();
  robust::ApplyCell(station, c);

  robust::HostJob failing(c.service, 1);
  const auto start = std::chrono::steady_clock::now();
  const int result = failing.Run(rig.manager());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const JobData& record = failing.record();
  EXPECT_EQ(result, c.result) << "status " << record.status;
  if (c.result == kiv::kResultOk) {
    EXPECT_EQ(failing.CheckDone(station), "");
  } else {
    const uint32_t status = record.status;
    EXPECT_EQ(status, c.code);
  }
  if (c.result == kiv::kResultRefused) {
    EXPECT_EQ(record.errorClass, c.errorClass);
    EXPECT_EQ(record.errorCode, c.errorCode);
  }
  EXPECT_LE(ms, robust::JobBoundMs(rig.config(), c.service, c.result != kiv::kResultOk));
  const robust::Bytes after = failing.Snapshot();

  robust::RevertCell(station);
  robust::HostJob next(c.service, 2);
  EXPECT_EQ(next.Run(rig.manager()), 0) << "status " << next.record().status;
  EXPECT_EQ(next.CheckDone(station), "");
  EXPECT_EQ(failing.Snapshot(), after) << "the failed job's record changed after its call returned";
  EXPECT_NO_VIOLATIONS(rig.line());
  if (HasFailure()) {
    for (const kivsim::LoggedFrame& f : station.Log())
      std::printf("%6llu %s %s\n", static_cast<unsigned long long>(f.atMs),
                  f.fromMaster ? "->" : "<-", kivtest::ToHex(f.bytes).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(robust::AllCells()),
                         [](const ::testing::TestParamInfo<Cell>& cell) {
                           return cell.param.name;
                         });

}  // namespace
