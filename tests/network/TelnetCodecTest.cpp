// The Telnet decoder and encoder of RFC 2217 ports: IAC doubled both ways,
// the answers owed to the server's negotiation (and none to its
// confirmations), the acknowledgements of the settings, commands split across
// reads, and subnegotiations that are too long or broken.
#include <gtest/gtest.h>

#include "SerialPort.h"
#include "TelnetCodec.h"
#include "TestHex.h"

namespace {

using kiv::platform::LineSettings;
using kiv::platform::TelnetCodec;
using kivtest::Bytes;
using kivtest::ToHex;

struct Decoded {
  Bytes data;
  Bytes reply;
};

Decoded Feed(TelnetCodec& codec, const Bytes& in) {
  Decoded d;
  codec.Decode(in.data(), in.size(), &d.data, &d.reply);
  return d;
}

TEST(TelnetCodec, EscapesIacAndDecodesItBack) {
  const Bytes line = kivtest::FromHex("68 FF FF 00 FF 16");
  Bytes encoded;
  TelnetCodec::AppendEscaped(line.data(), line.size(), &encoded);
  EXPECT_EQ(ToHex(encoded), ToHex(kivtest::FromHex("68 FF FF FF FF 00 FF FF 16")));
  TelnetCodec codec;
  // Byte by byte, so that every escape is split.
  Bytes data;
  for (uint8_t b : encoded) {
    Bytes reply;
    codec.Decode(&b, 1, &data, &reply);
    EXPECT_TRUE(reply.empty());
  }
  EXPECT_EQ(ToHex(data), ToHex(line));
}

TEST(TelnetCodec, AnswersTheServersNegotiationOnce) {
  struct Case {
    const char* in;
    const char* reply;
    const char* why;
  };
  const Case cases[] = {
      {"FF FD 2C", "", "DO COM-PORT after our WILL: confirmed"},
      {"FF FB 03 FF FD 00", "", "WILL SGA, DO BINARY: both asked by us"},
      {"FF FB 01", "FF FE 01", "WILL ECHO: declined"},
      {"FF FD 18", "FF FC 18", "DO TERMINAL-TYPE: refused"},
      {"FF FE 00", "FF FC 00", "DONT BINARY: agreed"},
      {"FF FE 00 FF FE 00", "FF FC 00", "DONT BINARY twice: answered once"},
      {"FF F1 41", "", "NOP then data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TelnetCodec codec;
    Bytes opening;
    codec.AppendOpening(&opening);
    const Decoded d = Feed(codec, kivtest::FromHex(c.in));
    EXPECT_EQ(ToHex(d.reply), ToHex(kivtest::FromHex(c.reply)));
  }
}

TEST(TelnetCodec, TellsAcceptanceAndRefusalOfTheComPortOption) {
  TelnetCodec accepted, refused;
  Bytes opening;
  accepted.AppendOpening(&opening);
  refused.AppendOpening(&opening);
  EXPECT_EQ(accepted.ComPortState(), TelnetCodec::ComPort::kAsked);
  Feed(accepted, kivtest::FromHex("FF FD 2C"));
  EXPECT_EQ(accepted.ComPortState(), TelnetCodec::ComPort::kAccepted);
  EXPECT_EQ(ToHex(Feed(refused, kivtest::FromHex("FF FE 2C")).reply), "FF FC 2C");
  EXPECT_EQ(refused.ComPortState(), TelnetCodec::ComPort::kRefused);
}

// The server's acknowledgements: the value it set for each of the five.
TEST(TelnetCodec, ChecksTheAcknowledgedSettings) {
  LineSettings s;
  s.baudRate = 0x1C200;  // 115200
  s.dataBits = 8;
  s.parity = kiv::platform::Parity::kEven;
  s.stopBits = kiv::platform::StopBits::kOne;
  s.ctsOutputFlow = true;
  Bytes request;
  TelnetCodec::AppendSettings(s, &request);
  EXPECT_EQ(ToHex(request),
            ToHex(kivtest::FromHex("FF FA 2C 01 00 01 C2 00 FF F0 FF FA 2C 02 08 FF F0 "
                                   "FF FA 2C 03 03 FF F0 FF FA 2C 04 01 FF F0 "
                                   "FF FA 2C 05 03 FF F0")));
  const Bytes acks = kivtest::FromHex(
      "FF FA 2C 65 00 01 C2 00 FF F0 FF FA 2C 66 08 FF F0 FF FA 2C 67 03 FF F0 "
      "FF FA 2C 68 01 FF F0");
  TelnetCodec codec;
  bool match = false;
  EXPECT_TRUE(Feed(codec, acks).data.empty());
  EXPECT_FALSE(codec.AcksComplete(s, &match));
  Feed(codec, kivtest::FromHex("FF FA 2C 69 03 FF F0"));
  EXPECT_TRUE(codec.AcksComplete(s, &match));
  EXPECT_TRUE(match);
  // A server that set another parity than asked.
  Feed(codec, kivtest::FromHex("FF FA 2C 67 01 FF F0"));
  EXPECT_TRUE(codec.AcksComplete(s, &match));
  EXPECT_FALSE(match);
  codec.ClearAcks();
  EXPECT_FALSE(codec.AcksComplete(s, &match));
}

TEST(TelnetCodec, BrokenAndOverlongSubnegotiationsSetNothing) {
  LineSettings s;
  s.baudRate = 9600;
  struct Case {
    const char* in;
    const char* data;
  };
  const Case cases[] = {
      // A baud rate acknowledgement with a byte too many.
      {"FF FA 2C 65 00 00 25 80 00 FF F0 41", "41"},
      // Far longer than any acknowledgement.
      {"FF FA 2C 65 00 00 25 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF F0 42", "42"},
      // Ended by another command than SE: dropped, the next bytes are data.
      {"FF FA 2C 65 00 00 25 80 FF F1 43", "43"},
      // Another option's subnegotiation, with an escaped IAC inside.
      {"FF FA 18 FF FF 00 FF F0 44", "44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TelnetCodec codec;
    const Decoded d = Feed(codec, kivtest::FromHex(c.in));
    EXPECT_EQ(ToHex(d.data), ToHex(kivtest::FromHex(c.data)));
    bool match = false;
    codec.AcksComplete(s, &match);
    Feed(codec, kivtest::FromHex("FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 FF FA 2C 68 01 FF F0 "
                                 "FF FA 2C 69 01 FF F0"));
    EXPECT_FALSE(codec.AcksComplete(s, &match)) << "a broken baud rate acknowledgement counted";
  }
}

}  // namespace
