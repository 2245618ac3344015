// The manager through ser2net, the device server users have, to the
// station's pseudo-terminal: raw and RFC 2217 ports, every service, blocks
// full of 0xFF both ways, the line settings arriving at the pty, and a
// Telnet port that refuses the COM-PORT-OPTION.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>

#include "KivErrors.h"
#include "NetFixture.h"
#include "RobustJobs.h"
#include "ToolProcess.h"
#include "TransferFixture.h"

namespace {

using nettest::Ser2net;

using nettest::Clock;
using nettest::Elapsed;

// Blocks in which every other byte is 0xFF (the Telnet escape), and one of
// 0xFF alone.
transfertest::Bytes FfRich(size_t size) {
  transfertest::Bytes bytes = transfertest::Pattern(size, 7);
  for (size_t i = 0; i < size; i += 2) bytes[i] = 0xFF;
  return bytes;
}

termios PtySettings(const std::string& path) {
  termios t{};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::tcgetattr(fd, &t);
    ::close(fd);
  }
  return t;
}

// Two more hops than a direct line (ser2net and its pty), each a process
// that a loaded machine may not run at once: the answer timeouts of the
// suite's timing (200 ms) are raised, so that an answer that comes late is
// waited for instead of turning up as a stale one in the next exchange. On
// time, they cost nothing.
void UseSer2netTiming(ConfigData& config) {
  TimingData& t = *config.timing;
  t.ackTimeout = 1000;
  t.responseTimeout = 1000;
  t.bodyTimeout = 1000;
  t.statusTimeout = 1000;
}

struct Scheme {
  const char* name;
  Ser2net::Accepter accepter;
  const char* prefix;
};

class Ser2netLine : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    robust::PrepareStation(m_.station());
    server_ = std::make_unique<Ser2net>(m_.line().path(), GetParam().accepter);
    ASSERT_TRUE(server_->Ready()) << "ser2net did not start (scripts/setup installs it)";
    m_.MapTo(std::string(GetParam().prefix) + "127.0.0.1:" + std::to_string(server_->Port()));
    UseSer2netTiming(*m_.config());
    m_.config()->comConfig->baudRateIndex = 4;  // as ser2net's configuration
  }

  nettest::NetManager m_;
  std::unique_ptr<Ser2net> server_;
};

TEST_P(Ser2netLine, EveryServiceRuns) {
  ASSERT_EQ(m_.manager().EstablishConnection(), 0) << m_.manager().GetLastKivError();
  for (const robust::Service s : robust::kAllServices) {
    robust::HostJob job(s);
    EXPECT_EQ(job.Run(m_.manager()), 0) << robust::ServiceName(s) << " " << job.record().status;
    EXPECT_EQ(job.CheckDone(m_.station()), "") << robust::ServiceName(s);
  }
  EXPECT_NO_VIOLATIONS(m_.line());
}

// 16 KiB with 0xFF in every other byte, by both downloads and back by the
// upload, byte for byte.
TEST_P(Ser2netLine, BlocksFullOfFfPassBothWaysByteForByte) {
  ASSERT_EQ(m_.manager().EstablishConnection(), 0);
  const transfertest::Bytes name = transfertest::Name(9);
  const transfertest::Bytes block = FfRich(16 * 1024);

  transfertest::TransferJob td(kJobMMDownload, name, block);
  ASSERT_EQ(m_.manager().MM_Download(&td.job), 0) << td.job.status;
  EXPECT_EQ(m_.station().GetBlock(name), block);
  transfertest::TransferJob up1(kJobUpload, name);
  ASSERT_EQ(m_.manager().Upload(&up1.job), 0) << up1.job.status;
  EXPECT_EQ(up1.Uploaded(), block);

  const transfertest::Bytes ffOnly(3000, 0xFF);
  transfertest::TransferJob ms(kJobMSDownload, name, ffOnly);
  ASSERT_EQ(m_.manager().MS_Download(&ms.job), 0) << ms.job.status;
  EXPECT_EQ(m_.station().GetBlock(name), ffOnly);
  transfertest::TransferJob up2(kJobUpload, name);
  ASSERT_EQ(m_.manager().Upload(&up2.job), 0) << up2.job.status;
  EXPECT_EQ(up2.Uploaded(), ffOnly);
  EXPECT_NO_VIOLATIONS(m_.line());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Ser2netLine,
    ::testing::Values(Scheme{"Raw", Ser2net::Accepter::kRaw, "tcp://"},
                      Scheme{"Rfc2217", Ser2net::Accepter::kRfc2217, "rfc2217://"}),
    [](const ::testing::TestParamInfo<Scheme>& p) { return std::string(p.param.name); });

// SetComConfig on an RFC 2217 port: the server sets the pty as asked (a pty
// keeps the speed and the stop bits; it has no parity or data bits of its
// own) and the station still answers.
TEST(Ser2netRfc2217, SetComConfigReachesThePty) {
  nettest::NetManager m;
  Ser2net server(m.line().path(), Ser2net::Accepter::kRfc2217);
  ASSERT_TRUE(server.Ready());
  m.MapTo("rfc2217://127.0.0.1:" + std::to_string(server.Port()));
  UseSer2netTiming(*m.config());
  m.config()->comConfig->baudRateIndex = 0;
  ASSERT_EQ(m.manager().EstablishConnection(), 0) << m.manager().GetLastKivError();
  const termios opened = PtySettings(m.line().path());
  EXPECT_EQ(cfgetospeed(&opened), static_cast<speed_t>(B9600));

  struct Case {
    int baudIndex, stopIndex;
    speed_t speed;
    bool twoStops;
  };
  for (const Case c : {Case{2, 1, B38400, true}, Case{1, 0, B19200, false}}) {
    EXPECT_EQ(
        m.manager().SetComConfig(m.line().portNumber(), c.baudIndex, c.stopIndex, 1, 0, false), 0);
    EXPECT_EQ(m.manager().GetLastKivError(), 0u);
    const termios t = PtySettings(m.line().path());
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    robust::HostJob ping(robust::Service::kFdlStatus);
    EXPECT_EQ(ping.Run(m.manager()), 0) << ping.record().status;
  }
}

// A plain Telnet port declines the COM-PORT-OPTION: the line cannot be set,
// and the open says so.
TEST(Ser2netRfc2217, APortWithoutTheComPortOptionIsRefused) {
  nettest::NetManager m;
  Ser2net server(m.line().path(), Ser2net::Accepter::kTelnetOnly);
  ASSERT_TRUE(server.Ready());
  m.MapTo("rfc2217://127.0.0.1:" + std::to_string(server.Port()));
  nettest::Notices notices;
  EXPECT_EQ(m.manager().EstablishConnection(), kiv::kResultFailed);
  ASSERT_EQ(notices.Texts().size(), 1u);
  EXPECT_EQ(notices.Texts()[0], kiv::platform::SystemErrorText(EPROTONOSUPPORT));
}

// A port of the other protocol is told as such within seconds, not by the
// open's timeout of a minute: rfc2217:// to a raw port fails the open with
// the library's text (the raw port passes the Telnet opening to the line,
// where nobody answers), and tcp:// to a Telnet port fails the first job with
// the library's code (the server opens with its negotiation).
TEST(Ser2netMismatch, APortOfTheOtherProtocolIsToldWithinSeconds) {
  {
    SCOPED_TRACE("rfc2217:// to a raw port");
    nettest::NetManager m;
    Ser2net server(m.line().path(), Ser2net::Accepter::kRaw);
    ASSERT_TRUE(server.Ready());
    m.MapTo("rfc2217://127.0.0.1:" + std::to_string(server.Port()));
    m.config()->timing->modemConnectTimeout = 60000;
    nettest::Notices notices;
    const auto start = Clock::now();
    EXPECT_EQ(m.manager().EstablishConnection(), kiv::kResultFailed);
    EXPECT_LT(Elapsed(start), 10000);
    ASSERT_EQ(notices.Texts().size(), 1u);
    EXPECT_EQ(notices.Texts()[0], kiv::KivErrorText(kiv::kErrNotRfc2217Server));
  }
  {
    SCOPED_TRACE("tcp:// to a Telnet port");
    nettest::NetManager m;
    Ser2net server(m.line().path(), Ser2net::Accepter::kRfc2217);
    ASSERT_TRUE(server.Ready());
    m.MapTo("tcp://127.0.0.1:" + std::to_string(server.Port()));
    UseSer2netTiming(*m.config());
    const auto start = Clock::now();
    ASSERT_EQ(m.manager().EstablishConnection(), 0);
    robust::HostJob read(robust::Service::kReadVar);
    // The negotiation may come before the first request or while it waits
    // for the acknowledgement: either way the job says what the port is.
    EXPECT_NE(read.Run(m.manager()), 0);
    EXPECT_EQ(read.record().status, kiv::kErrTelnetOnRawPort);
    EXPECT_LT(Elapsed(start), 10000);
  }
}

#ifdef KIV_TOOL_PATH
// kiv read and write run their jobs station by station: a Telnet port given
// as tcp:// is told in the words of every other command, with the path to try.
TEST(Ser2netMismatch, ReadAndWriteTellATelnetPortOnTcp) {
  nettest::NetManager m;
  Ser2net server(m.line().path(), Ser2net::Accepter::kRfc2217);
  ASSERT_TRUE(server.Ready());
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  const std::string item = "10 08 00 01 00 00 00 00 00 00";
  const std::vector<std::vector<std::string>> commands = {{"read", item},
                                                          {"write", item, "int16:5"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {KIV_TOOL_PATH, "--port", "tcp://" + address, "--timeout",
                                     "3000"};
    args.insert(args.end(), command.begin(), command.end());
    const kivtest::ToolResult r = kivtest::RunTool(args, 30000);
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.err.find("try rfc2217://" + address), std::string::npos) << r.err;
  }
}
#endif

}  // namespace
