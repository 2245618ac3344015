// Blocks written by both downloads and read back by the upload, through the
// manager, byte for byte; the slices the master cut and the progress value.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "TransferFixture.h"

namespace {

using namespace transfertest;

struct RoundTrip {
  size_t blockSize;
  size_t nameSize;
};

void PrintTo(const RoundTrip& r, std::ostream* os) {
  *os << r.blockSize << " bytes, name of " << r.nameSize;
}

class TransferRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(TransferRoundTrip, BothDownloadsStoreTheBlockAndTheUploadReturnsIt) {
  const RoundTrip param = GetParam();
  ManagerOnLine m;
  ASSERT_TRUE(m.Open()) << m.line().Error() << " " << m.manager().GetLastKivError();
  const Bytes name = Name(param.nameSize);
  const Bytes block = Pattern(param.blockSize);

  TransferJob td(kJobMMDownload, name, block);
  ASSERT_EQ(m.manager().MM_Download(&td.job), 0) << td.job.status;
  EXPECT_EQ(m.manager().GetFileProgress(), 100);
  EXPECT_EQ(m.station().GetBlock(name), block);
  EXPECT_EQ(SliceLengths(m.line(), 0x1B), Slices(block.size(), 212));

  TransferJob up1(kJobUpload, name);
  ASSERT_EQ(m.manager().Upload(&up1.job), 0) << up1.job.status;
  EXPECT_EQ(up1.Uploaded(), block);
  EXPECT_EQ(m.manager().GetFileProgress(), 100);

  m.station().SetBlock(name, {});
  m.station().ClearLog();
  TransferJob ms(kJobMSDownload, name, block);
  ASSERT_EQ(m.manager().MS_Download(&ms.job), 0) << ms.job.status;
  EXPECT_EQ(m.manager().GetFileProgress(), 100);
  EXPECT_EQ(m.station().GetBlock(name), block);
  EXPECT_EQ(SliceLengths(m.line(), 0xFB), Slices(block.size(), 212 - param.nameSize));

  TransferJob up2(kJobUpload, name);
  ASSERT_EQ(m.manager().Upload(&up2.job), 0) << up2.job.status;
  EXPECT_EQ(up2.Uploaded(), block);

  const kivsim::TransferRecord transfers = m.station().Transfers();
  EXPECT_EQ(transfers.tdDownloads, 1u);
  EXPECT_EQ(transfers.msDownloads, 1u);
  EXPECT_EQ(transfers.uploads, 2u);
  EXPECT_NO_VIOLATIONS(m.line());
}

// 203 and 204 straddle the master-driven slice of a 9-byte name, 212 and 213
// the target-driven one; a 128-byte name leaves 84 bytes per segment.
INSTANTIATE_TEST_SUITE_P(Sizes, TransferRoundTrip,
                         ::testing::Values(RoundTrip{0, 9}, RoundTrip{1, 9}, RoundTrip{203, 9},
                                           RoundTrip{204, 9}, RoundTrip{212, 9}, RoundTrip{213, 9},
                                           RoundTrip{102400, 9}, RoundTrip{300, 128}),
                         [](const ::testing::TestParamInfo<RoundTrip>& p) {
                           return std::to_string(p.param.blockSize) + "_name" +
                                  std::to_string(p.param.nameSize);
                         });

// The progress value, read from another thread while a call blocks, rises and
// ends at 100 (upload and both downloads).
TEST(TransferProgress, RisesWhileTheCallBlocksAndEndsAt100) {
  ManagerOnLine m;
  ASSERT_TRUE(m.Open());
  const Bytes name = Name(9);
  const Bytes block = Pattern(20000);
  m.station().SetBlock(name, block);

  auto watch = [&](auto&& call) {
    // The value of the call before stays until the next transfer starts.
    m.config()->fileProgress = 0;
    std::atomic<bool> done{false};
    std::vector<int> seen;
    std::thread reader([&] {
      while (!done.load()) {
        seen.push_back(m.manager().GetFileProgress());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const int result = call();
    done = true;
    reader.join();
    seen.push_back(m.manager().GetFileProgress());
    EXPECT_EQ(result, 0);
    bool between = false;
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i], seen[i - 1]) << "at sample " << i;
      between = between || (seen[i] > 0 && seen[i] < 100);
    }
    EXPECT_TRUE(between);
    EXPECT_EQ(seen.back(), 100);
  };

  TransferJob up(kJobUpload, name);
  watch([&] { return m.manager().Upload(&up.job); });
  TransferJob td(kJobMMDownload, name, block);
  watch([&] { return m.manager().MM_Download(&td.job); });
  TransferJob ms(kJobMSDownload, name, block);
  watch([&] { return m.manager().MS_Download(&ms.job); });
  EXPECT_NO_VIOLATIONS(m.line());
}

}  // namespace
