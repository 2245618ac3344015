// Frame rules that need no line (and the frame counts' place on one): CRC, frame-count rule, PDU
// reference, the bounded payload writer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FrameCounts.h"
#include "KivErrors.h"
#include "PtyPair.h"
#include "SerialPort.h"
#include "Telegram.h"

namespace {

TEST(LinkCalcCrc16, CheckValueAndWireOrder) {
  const char* text = "123456789";
  const uint16_t swapped = kiv::CalcCrc16(reinterpret_cast<const uint8_t*>(text), 9);
  // Register 0x6F91; the high half of the result is the first wire byte, 0x91.
  EXPECT_EQ(swapped, 0x916F);
  EXPECT_EQ(kiv::CalcCrc16(nullptr, 0), 0xFFFF);
}

// The table-driven CRC gives what the bitwise CRC-16 rule gives.
TEST(LinkCalcCrc16, EqualsTheBitwiseRule) {
  auto bitwise = [](const uint8_t* bytes, uint32_t count) {
    uint16_t reg = 0xFFFF;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t b = bytes[i];
      for (int bit = 0; bit < 8; ++bit) {
        const bool low = ((b ^ reg) & 1u) != 0;
        reg = static_cast<uint16_t>(reg >> 1);
        if (low) reg = static_cast<uint16_t>(reg ^ 0x8408);
        b = static_cast<uint8_t>(b >> 1);
      }
    }
    return static_cast<uint16_t>((reg << 8) | (reg >> 8));
  };
  uint8_t bytes[257];
  uint32_t seed = 12345;
  for (uint32_t count = 0; count <= sizeof bytes; ++count) {
    for (uint32_t i = 0; i < count; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes[i] = static_cast<uint8_t>(seed >> 16);
    }
    ASSERT_EQ(kiv::CalcCrc16(bytes, count), bitwise(bytes, count)) << count << " bytes";
  }
  for (uint32_t value = 0; value < 256; ++value) {
    const uint8_t one = static_cast<uint8_t>(value);
    ASSERT_EQ(kiv::CalcCrc16(&one, 1), bitwise(&one, 1)) << value;
  }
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

// The rules applied to one station's last FC, as the telegrams apply them.
TEST(LinkFrameCount, SequenceAfterLoading) {
  kiv::link::FrameCounts counts;
  auto request = [&] {
    const uint8_t fc = kiv::RequestFcAfter(counts.Last(2, 0));
    counts.Set(2, 0, fc);
    return fc;
  };
  EXPECT_EQ(counts.Last(2, 0), 0);
  EXPECT_EQ(request(), 0x6C);  // first request after loading
  std::vector<uint8_t> polls;
  for (int i = 0; i < 3; ++i) {
    const uint8_t fc = kiv::PollFc(counts.Last(2, 0), false);
    counts.Set(2, 0, fc);
    polls.push_back(fc);
  }
  EXPECT_EQ(polls, (std::vector<uint8_t>{0x5C, 0x7C, 0x5C}));
  EXPECT_EQ(request(), 0x6C);  // a poll always leaves 0x5C or 0x7C
  // Without polls (CRC mode) requests alternate.
  EXPECT_EQ(request(), 0x5C);
  EXPECT_EQ(request(), 0x6C);
  // Another station and another master have counts of their own; a station
  // forgotten after a failed exchange starts again with 0x6C.
  EXPECT_EQ(counts.Last(3, 0), 0);
  EXPECT_EQ(counts.Last(2, 1), 0);
  counts.Forget(2, 0);
  EXPECT_EQ(request(), 0x6C);
}

// Another user of the line's state beside the frame counts: neither replaces
// the other's.
struct OtherLineState : kiv::platform::LineState {
  int value = 0;
};

TEST(LinkFrameCount, KeptBesideAnotherStateOfTheLine) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  kiv::platform::SystemError error = 0;
  const std::unique_ptr<kiv::platform::SerialPort> port(
      kiv::platform::SerialPort::Open(pty.SlavePath().c_str(), &error));
  ASSERT_NE(port, nullptr) << error;
  port->LineStateOf<OtherLineState>()->value = 7;
  kiv::link::FrameCountsOf(port.get())->Set(2, 0, 0x6C);
  EXPECT_EQ(port->LineStateOf<OtherLineState>()->value, 7);
  EXPECT_EQ(kiv::link::LastFc(port.get(), 2, 0), 0x6C);
  EXPECT_EQ(kiv::link::FrameCountsOf(port.get()), kiv::link::FrameCountsOf(port.get()));
}

TEST(LinkFrameCount, SegmentRule) {
  EXPECT_EQ(kiv::SegmentFcAfter(0x5C), 0x7C);
  EXPECT_EQ(kiv::SegmentFcAfter(0x7C), 0x5C);
  EXPECT_EQ(kiv::SegmentFcAfter(0x6C), 0x5C);
  EXPECT_EQ(kiv::SegmentFcAfter(0x00), 0x5C);
}

class PlainTelegram : public CTelegram {
 public:
  PlainTelegram() : CTelegram(nullptr, nullptr, "", "") {}
};

// Consecutive requests never share a PDU reference, so that a late answer to
// the request before never passes for this one's; the count wraps inside
// 0..32767, as the wire has always carried it.
TEST(LinkRandomPduRef, ConsecutiveRequestsNeverShareOne) {
  PlainTelegram a, b;
  a.RandomPduRef();
  uint16_t last = a.pduReference;
  for (int i = 0; i < 40000; ++i) {  // more than the 32768 values: the wrap too
    PlainTelegram& t = i % 2 == 0 ? b : a;
    t.RandomPduRef();
    ASSERT_NE(t.pduReference, last) << "request " << i;
    ASSERT_LE(t.pduReference, 32767);
    last = t.pduReference;
  }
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
