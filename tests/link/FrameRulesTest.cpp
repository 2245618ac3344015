// Frame rules that need no line: CRC, frame-count rule, PDU reference, the
// bounded payload writer.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "KivErrors.h"
#include "Telegram.h"

namespace {

TEST(LinkCalcCrc16, CheckValueAndWireOrder) {
  const char* text = "123456789";
  const uint16_t swapped = kiv::CalcCrc16(reinterpret_cast<const uint8_t*>(text), 9);
  // Register 0x6F91; the high half of the result is the first wire byte, 0x91.
  EXPECT_EQ(swapped, 0x916F);
  EXPECT_EQ(kiv::CalcCrc16(nullptr, 0), 0xFFFF);
}

struct PollFcCase {
  uint8_t last;
  bool repeat;
  uint8_t expected;
};

TEST(LinkPollFc, Table) {
  const PollFcCase cases[] = {
      {0x5C, false, 0x7C}, {0x5C, true, 0x5C}, {0x7C, false, 0x5C}, {0x7C, true, 0x7C},
      {0x6C, false, 0x5C}, {0x6C, true, 0x7C}, {0x00, false, 0x5C}, {0x00, true, 0x7C},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kiv::PollFc(c.last, c.repeat), c.expected)
        << std::hex << "last " << int{c.last} << " repeat " << c.repeat;
}

// Each test runs in its own process, so the last-FC byte starts at 0.
TEST(LinkFrameCount, SequenceAfterLoading) {
  EXPECT_EQ(kiv::LastFc(), 0);
  EXPECT_EQ(kiv::NextRequestFc(), 0x6C);  // first request after loading
  std::vector<uint8_t> polls;
  for (int i = 0; i < 3; ++i) {
    const uint8_t fc = kiv::PollFc(kiv::LastFc(), false);
    kiv::SetLastFc(fc);
    polls.push_back(fc);
  }
  EXPECT_EQ(polls, (std::vector<uint8_t>{0x5C, 0x7C, 0x5C}));
  EXPECT_EQ(kiv::NextRequestFc(), 0x6C);  // a poll always leaves 0x5C or 0x7C
  // Without polls (CRC mode) requests alternate.
  EXPECT_EQ(kiv::NextRequestFc(), 0x5C);
  EXPECT_EQ(kiv::NextRequestFc(), 0x6C);
}

TEST(LinkFrameCount, SegmentRule) {
  kiv::SetLastFc(0x5C);
  EXPECT_EQ(kiv::NextSegmentFc(), 0x7C);
  EXPECT_EQ(kiv::NextSegmentFc(), 0x5C);
  kiv::SetLastFc(0x6C);
  EXPECT_EQ(kiv::NextSegmentFc(), 0x5C);
  EXPECT_EQ(kiv::LastFc(), 0x5C);
}

class PlainTelegram : public CTelegram {
 public:
  PlainTelegram() : CTelegram(nullptr, nullptr, "", "") {}
};

TEST(LinkRandomPduRef, SameSecondSameReference) {
  PlainTelegram a, b;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    a.RandomPduRef();
    b.RandomPduRef();
    if (std::time(nullptr) != before) continue;  // crossed a second boundary
    EXPECT_EQ(a.pduReference, b.pduReference);
    EXPECT_LE(a.pduReference, 32767);
    return;
  }
  FAIL() << "no two draws within one second";
}

TEST(LinkFrameWriter, StaysInsideItsRoom) {
  uint8_t buffer[6];
  std::memset(buffer, 0xAA, sizeof buffer);
  kiv::FrameWriter out(buffer + 1, 4);
  out.Byte(1);
  out.Word(0x0203);
  EXPECT_FALSE(out.overflowed());
  const uint8_t two[2] = {4, 5};
  out.Bytes(two, 2);  // one byte too many: nothing written
  EXPECT_TRUE(out.overflowed());
  out.Byte(9);
  EXPECT_EQ(out.written(), 3u);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(buffer[4], 0xAA);
  EXPECT_EQ(buffer[5], 0xAA);

  kiv::FrameWriter nullSource(buffer, 4);
  nullSource.Bytes(nullptr, 1);
  EXPECT_TRUE(nullSource.overflowed());
}

TEST(LinkTelegram, OperationsWithoutPortFailCleanly) {
  PlainTelegram t;
  uint8_t header[4] = {};
  EXPECT_EQ(t.Poll(header, false), kiv::kResultFailed);
  EXPECT_EQ(t.GetLastKivError(), kiv::kErrInvalidArgument);
  EXPECT_EQ(t.Poll(nullptr, false), kiv::kResultFailed);
  const uint8_t good[4] = {0x68, 0x0D, 0x0D, 0x68};
  EXPECT_EQ(t.ReadResponse(good), kiv::kResultFailed);
  EXPECT_EQ(t.WaitForShortAck(), kiv::kResultFailed);
  EXPECT_EQ(t.Send(), 0);  // the base Send does nothing
  EXPECT_EQ(t.PayloadAt(17, 1), nullptr);
  EXPECT_EQ(t.DataSection(17), nullptr);
}

}  // namespace
