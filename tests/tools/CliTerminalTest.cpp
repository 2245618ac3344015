// The progress line within the terminal, and an upload's figures read off the
// station's frames.
#include <gtest/gtest.h>

#include "CliProgress.h"
#include "CliTransferMeter.h"

namespace kivcli {
namespace {

using Bytes = std::vector<uint8_t>;

// An answer frame with these parameter and data bytes (no check of the FCS:
// the meter reads only what it needs).
Bytes Answer(const Bytes& params, const Bytes& data = {}) {
  Bytes pdu = {0x32,
               0x03,
               0x00,
               0x00,
               0x12,
               0x34,
               static_cast<uint8_t>(params.size() >> 8),
               static_cast<uint8_t>(params.size()),
               static_cast<uint8_t>(data.size() >> 8),
               static_cast<uint8_t>(data.size()),
               0x00,
               0x00};
  pdu.insert(pdu.end(), params.begin(), params.end());
  pdu.insert(pdu.end(), data.begin(), data.end());
  const auto length = static_cast<uint8_t>(pdu.size() + 3);
  Bytes frame = {0x68, length, length, 0x68, 0x00, 0x02, 0x08};
  for (const uint8_t b : pdu) frame.push_back(b);
  frame.push_back(0x00);  // FCS
  frame.push_back(0x16);
  return frame;
}

TEST(TransferMeterTest, TakesTheAnnouncedLengthAndTheSegmentBytes) {
  TransferMeter meter;
  const Bytes begin = Answer({0x1D, 0x00, 0x01, 0x00, 0, 0, 0, 1, 5, ' ', '6', '5', '5', '3'});
  const Bytes segment = Answer({0x1E, 0x01}, {0x00, 0x03, 0x00, 0xFB, 1, 2, 3});
  // A short acknowledgement and a frame in three pieces.
  const uint8_t ack = 0xE5;
  meter.Feed(&ack, 1);
  meter.Feed(begin.data(), 5);
  meter.Feed(begin.data() + 5, 10);
  meter.Feed(begin.data() + 15, begin.size() - 15);
  EXPECT_TRUE(meter.Announced());
  EXPECT_EQ(meter.AnnouncedLength(), 6553u);
  for (int i = 0; i < 2; ++i) meter.Feed(segment.data(), segment.size());
  EXPECT_EQ(meter.Received(), 6u);
  meter.Reset();
  // Without a length text (flag 0) nothing is announced.
  const Bytes silent = Answer({0x1D, 0x00, 0x00, 0x00, 0, 0, 0, 1, 2, '1', '2'});
  meter.Feed(silent.data(), silent.size());
  EXPECT_FALSE(meter.Announced());
  // A count beyond the frame is not read.
  const Bytes overlong = Answer({0x1D, 0x00, 0x01, 0x00, 0, 0, 0, 1, 200, '1'});
  meter.Feed(overlong.data(), overlong.size());
  EXPECT_FALSE(meter.Announced());
}

TEST(ProgressLineTest, FitsTheTerminalLessOneColumn) {
  const std::string figures = ProgressFigures(40 * 1024, 64 * 1024, 62, 3.2);
  for (const size_t columns : {0u, 80u, 60u, 40u, 200u}) {
    for (const std::string label :
         {"upload DEMO", "upload A_VERY_LONG_BLOCK_NAME_OF_SOME_LENGTH"}) {
      const std::string line = ProgressLine(label, 62, figures, columns);
      EXPECT_EQ(line.size(), (columns == 0 ? 80 : columns) - 1) << columns << ": " << line;
      if (columns >= 60) {
        EXPECT_NE(line.find("64.0 KiB"), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
}  // namespace kivcli
