// A short acknowledgement lost on the line during a transfer: the master sends
// the same frame again, the station takes it as a repetition, and the block
// arrives whole, once.
#include <gtest/gtest.h>

#include <ostream>

#include "AckLosingLine.h"
#include "TransferFixture.h"

namespace {

using namespace transfertest;

struct LostAck {
  const char* name;
  uint8_t type;
  uint8_t repeatedCode;  // function code of the frame the master sends again
};

void PrintTo(const LostAck& c, std::ostream* os) {
  *os << c.name;
}

class TransferLostAck : public ::testing::TestWithParam<LostAck> {};

// The third 0xE5 acknowledges the second segment request of the upload and of
// the master-driven download, and the master's second segment answer in the
// target-driven one.
TEST_P(TransferLostAck, BlockArrivesWholeAndOnce) {
  const LostAck param = GetParam();
  ManagerOnLine m;
  ASSERT_TRUE(m.line().Ready()) << m.line().Error();
  AckLosingLine lossy(m.line().path(), m.line().portNumber(), {3});
  ASSERT_TRUE(lossy.Ready());
  ASSERT_TRUE(m.Open()) << m.manager().GetLastKivError();

  const Bytes block = Pattern(1500);
  TransferJob t(param.type, Name(9), param.type == kJobUpload ? Bytes{} : block);
  if (param.type == kJobUpload) m.station().SetBlock(t.name, block);
  int result = -1;
  switch (param.type) {
    case kJobUpload: result = m.manager().Upload(&t.job); break;
    case kJobMMDownload: result = m.manager().MM_Download(&t.job); break;
    default: result = m.manager().MS_Download(&t.job); break;
  }
  EXPECT_EQ(lossy.Lost(), 1);
  ASSERT_EQ(result, 0) << t.job.status;
  const Bytes arrived =
      param.type == kJobUpload ? t.Uploaded() : m.station().GetBlock(t.name).value_or(Bytes{});
  EXPECT_EQ(arrived.size(), block.size());
  EXPECT_TRUE(arrived == block);
  const std::vector<MasterPdu> sent = PdusWithCode(m.line(), param.repeatedCode);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1].frame, sent[2].frame);  // sent again unchanged
  EXPECT_NO_VIOLATIONS(m.line());
  m.manager().EndConnection();
}

INSTANTIATE_TEST_SUITE_P(Services, TransferLostAck,
                         ::testing::Values(LostAck{"Upload", kJobUpload, 0x1E},
                                           LostAck{"MasterDriven", kJobMSDownload, 0xFB},
                                           LostAck{"TargetDriven", kJobMMDownload, 0x1B}),
                         [](const ::testing::TestParamInfo<LostAck>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
