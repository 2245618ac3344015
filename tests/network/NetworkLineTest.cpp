// The manager on tcp:// ports served by kivsim's listener on loopback: every
// service, a server that goes away mid-upload, one that never answers, opens
// that fail (refused, unknown host, malformed path), a connect that hangs
// ended by its timeout, TerminateJob and EndConnection, and a 150 ms round
// trip with the timing the README gives for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "KivErrors.h"
#include "NetFixture.h"
#include "OpenCancel.h"
#include "RobustJobs.h"
#include "SerialPort.h"
#include "ToolProcess.h"
#include "TransferFixture.h"

namespace {

using nettest::Clock;
using nettest::Elapsed;

TEST(NetworkLine, EveryServiceRunsOverTcp) {
  nettest::NetManager m;
  robust::PrepareStation(m.station());
  ASSERT_FALSE(m.ServeWithListener().empty());
  ASSERT_EQ(m.manager().EstablishConnection(), 0) << m.manager().GetLastKivError();
  for (const robust::Service s : robust::kAllServices) {
    robust::HostJob job(s);
    EXPECT_EQ(job.Run(m.manager()), 0) << robust::ServiceName(s) << " " << job.record().status;
    EXPECT_EQ(job.CheckDone(m.station()), "") << robust::ServiceName(s);
  }
  EXPECT_NO_VIOLATIONS(m.line());
}

TEST(NetworkLine, AnIpv6LoopbackAddressInBrackets) {
  nettest::NetManager m;
  std::string error;
  if (!m.listener().Listen("[::1]:0", &error)) GTEST_SKIP() << "no IPv6 loopback: " << error;
  ASSERT_TRUE(m.listener().Start(m.line().path(), &error)) << error;
  m.MapTo("tcp://[::1]:" + std::to_string(m.listener().Port()));
  ASSERT_EQ(m.manager().EstablishConnection(), 0);
  robust::HostJob ping(robust::Service::kFdlStatus);
  EXPECT_EQ(ping.Run(m.manager()), 0);
}

// The server drops the connection with the master's bytes after the second
// segment request: the
// upload fails with class 2 and the system's code, the line reset after it
// connects anew, and the next upload gets the whole block.
TEST(NetworkLine, ServerClosingMidUploadIsClass2AndTheNextJobReconnects) {
  nettest::NetManager m;
  robust::PrepareStation(m.station());
  ASSERT_FALSE(m.ServeWithListener().empty());
  ASSERT_EQ(m.manager().EstablishConnection(), 0);
  transfertest::OnMasterPdu(m.line(), 0x1E, 2, [&] { m.listener().DropAfterNextBytes(); });
  robust::HostJob cut(robust::Service::kUpload);
  EXPECT_EQ(cut.Run(m.manager()), kiv::kResultSystem);
  EXPECT_EQ(cut.record().status, static_cast<uint32_t>(ECONNRESET));
  m.station().SetFrameHandler(nullptr);

  robust::HostJob next(robust::Service::kUpload);
  EXPECT_EQ(next.Run(m.manager()), 0) << next.record().status;
  EXPECT_EQ(next.CheckDone(m.station()), "");
  EXPECT_EQ(m.listener().Accepted(), 2u);
}

// Every other service, its connection dropped with its first bytes, fails with
// the system's code as on a device that goes away: the downloads with class
// 2; reads and writes with 2, or 1 when the close shows while the request
// cycle polls (which ends such failures with 1); the link status with its own
// code for every failed exchange. The next job of the same kind runs on the
// new connection.
TEST(NetworkLine, ServerClosingMidJobFailsEveryServiceWithTheSystemsCode) {
  struct Case {
    robust::Service service;
    int result;  // -1: 1 or 2
    uint32_t status;
  };
  const uint32_t reset = ECONNRESET;
  for (const Case c :
       {Case{robust::Service::kReadVar, -1, reset}, Case{robust::Service::kWriteVar, -1, reset},
        Case{robust::Service::kMsDownload, kiv::kResultSystem, reset},
        Case{robust::Service::kTdDownload, kiv::kResultSystem, reset},
        Case{robust::Service::kFdlStatus, kiv::kResultFailed, kiv::kErrLinkStatusFailed}}) {
    SCOPED_TRACE(robust::ServiceName(c.service));
    nettest::NetManager m;
    robust::PrepareStation(m.station());
    ASSERT_FALSE(m.ServeWithListener().empty());
    ASSERT_EQ(m.manager().EstablishConnection(), 0);
    m.listener().DropAfterNextBytes();
    robust::HostJob cut(c.service);
    const int result = cut.Run(m.manager());
    if (c.result < 0) {
      EXPECT_TRUE(result == kiv::kResultSystem || result == kiv::kResultFailed) << result;
    } else {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(cut.record().status, c.status);
    // The station answers the cut request into the void; an answer that comes
    // after the line reset reached the new connection would fail the next job,
    // as a late answer does on a device. A fresh connection after it starts
    // clean (the listener drops what the line holds when it accepts).
    EXPECT_TRUE(m.station().WaitUntil(
        [&] {
          const auto log = m.station().Log();
          return !log.empty() && !log.back().fromMaster;
        },
        2000));
    m.manager().EndConnection();
    ASSERT_EQ(m.manager().EstablishConnection(), 0);
    robust::HostJob next(c.service, 2);
    EXPECT_EQ(next.Run(m.manager()), 0) << next.record().status;
    EXPECT_EQ(next.CheckDone(m.station()), "");
  }
}

// A server that takes the connection and never sends a byte: the job ends by
// silence within the configured timeouts, as a silent station does.
TEST(NetworkLine, AServerThatNeverAnswersFailsBySilence) {
  nettest::NetManager m;
  uint16_t port = 0;
  const int fd = nettest::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  m.MapTo("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(m.manager().EstablishConnection(), 0);
  robust::HostJob read(robust::Service::kReadVar);
  const auto start = Clock::now();
  EXPECT_EQ(read.Run(m.manager()), kiv::kResultFailed);
  const uint32_t status = read.record().status;
  EXPECT_TRUE(status == kiv::kErrNoShortAck || status == kiv::kErrRequestRepeats) << status;
  EXPECT_LT(Elapsed(start), 5000);
  ::close(fd);
}

struct FailedOpen {
  const char* name;
  std::string path;
  kiv::platform::SystemError code;  // 0: a resolver error
};

class NetworkOpen : public ::testing::TestWithParam<FailedOpen> {};

// Each failure has its own system code; the manager shows its text in the
// notice of a failed open and returns 1.
TEST_P(NetworkOpen, FailsWithTheSystemsCode) {
  const FailedOpen& c = GetParam();
  kiv::platform::SystemError code = 0;
  const auto start = Clock::now();
  kiv::platform::OpenOptions options;
  options.connectTimeoutMs = 2000;
  EXPECT_EQ(kiv::platform::SerialPort::Open(c.path.c_str(), options, &code), nullptr);
  EXPECT_LT(Elapsed(start), 1000);
  if (c.code != 0) {
    EXPECT_EQ(code, c.code) << kiv::platform::SystemErrorText(code);
  } else {
    EXPECT_NE(code, 0u);
    EXPECT_NE(kiv::platform::SystemErrorText(code), kiv::platform::SystemErrorText(ENOENT));
  }

  nettest::NetManager m;
  nettest::Notices notices;
  m.MapTo(c.path);
  EXPECT_EQ(m.manager().EstablishConnection(), kiv::kResultFailed);
  ASSERT_EQ(notices.Texts().size(), 1u);
  EXPECT_EQ(notices.Texts()[0], kiv::platform::SystemErrorText(code));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkOpen,
    ::testing::Values(FailedOpen{"Refused",
                                 "tcp://127.0.0.1:" + std::to_string(nettest::FreePort()),
                                 ECONNREFUSED},
                      FailedOpen{"RefusedRfc2217",
                                 "rfc2217://127.0.0.1:" + std::to_string(nettest::FreePort()),
                                 ECONNREFUSED},
                      FailedOpen{"UnknownHost", "tcp://no-such-station.invalid:4001", 0},
                      FailedOpen{"NoPort", "tcp://127.0.0.1", EINVAL},
                      FailedOpen{"PortZero", "tcp://127.0.0.1:0", EINVAL},
                      FailedOpen{"UnbracketedIpv6", "tcp://::1:4001", EINVAL}),
    [](const ::testing::TestParamInfo<FailedOpen>& p) { return std::string(p.param.name); });

// A listener whose accept queue is full: a further connect hangs (its SYN is
// dropped) until something ends it.
class HangingServer {
 public:
  HangingServer() {
    fd_ = nettest::ListenLoopback(&port_, 0);
    for (int i = 0; i < 4; ++i) fillers_.push_back(nettest::ConnectLoopback(port_, true));
    // Let the handshakes of the fillers settle, so that the queue is full.
    ::poll(nullptr, 0, 50);
  }
  ~HangingServer() {
    for (int fd : fillers_) {
      if (fd >= 0) ::close(fd);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Path() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(NetworkConnect, AHangingConnectEndsAtItsTimeout) {
  HangingServer server;
  nettest::NetManager m;
  nettest::Notices notices;
  m.MapTo(server.Path());
  m.config()->timing->modemConnectTimeout = 300;
  const auto start = Clock::now();
  EXPECT_EQ(m.manager().EstablishConnection(), kiv::kResultFailed);
  EXPECT_GE(Elapsed(start), 290);
  EXPECT_LT(Elapsed(start), 2000);
  ASSERT_EQ(notices.Texts().size(), 1u);
  EXPECT_EQ(notices.Texts()[0], kiv::platform::SystemErrorText(ETIMEDOUT));
}

// TerminateJob or EndConnection from another thread ends the connect at once,
// long before its timeout of 20 s.
TEST(NetworkConnect, TerminateJobAndEndConnectionEndAHangingConnectAtOnce) {
  for (const bool terminate : {true, false}) {
    SCOPED_TRACE(terminate ? "TerminateJob" : "EndConnection");
    HangingServer server;
    nettest::NetManager m;
    nettest::Notices notices;
    m.MapTo(server.Path());
    m.config()->timing->modemConnectTimeout = 20000;
    std::atomic<int> result{-1};
    const auto start = Clock::now();
    std::thread opener([&] { result = m.manager().EstablishConnection(); });
    ::poll(nullptr, 0, 100);
    EXPECT_EQ(result.load(), -1) << "the connect did not hang";
    if (terminate) {
      m.manager().TerminateJob();
    } else {
      EXPECT_EQ(m.manager().EndConnection(), kiv::kResultFailed);  // the line never opened
    }
    opener.join();
    EXPECT_LT(Elapsed(start), 1500);
    EXPECT_EQ(result.load(), kiv::kResultFailed);
    ASSERT_EQ(notices.Texts().size(), 1u);
    EXPECT_EQ(notices.Texts()[0], kiv::platform::SystemErrorText(ECANCELED));
  }
}

// 75 ms each way: with the README's timing for a round trip R (ackTimeout,
// responseTimeout, bodyTimeout and statusTimeout the direct line's value +
// 2R) a read, a write, the link status and an upload of two segments pass.
TEST(NetworkLine, ARoundTripOf150msWithTheReadmeTiming) {
  nettest::NetManager m;
  robust::PrepareStation(m.station());
  std::string error;
  ASSERT_TRUE(m.listener().Listen("127.0.0.1:0", &error)) << error;
  ASSERT_TRUE(m.listener().Start(m.line().path(), &error)) << error;
  nettest::DelayProxy proxy(m.listener().Port(), 75);
  m.MapTo("tcp://127.0.0.1:" + std::to_string(proxy.Port()));
  // The direct line's values a loaded test machine needs (the suite's 200 ms
  // leave no room for its scheduling delays), each raised by 2R.
  const int direct = 500;
  const int roundTrip = 150;
  TimingData& t = *m.config()->timing;
  t.ackTimeout = direct + 2 * roundTrip;
  t.responseTimeout = direct + 2 * roundTrip;
  t.bodyTimeout = direct + 2 * roundTrip;
  t.statusTimeout = direct + 2 * roundTrip;
  ASSERT_EQ(m.manager().EstablishConnection(), 0);
  for (const robust::Service s : {robust::Service::kReadVar, robust::Service::kWriteVar,
                                  robust::Service::kFdlStatus, robust::Service::kUpload}) {
    robust::HostJob job(s);
    EXPECT_EQ(job.Run(m.manager()), 0) << robust::ServiceName(s) << " " << job.record().status;
    EXPECT_EQ(job.CheckDone(m.station()), "") << robust::ServiceName(s);
  }
}

// The program: `kivsim --listen` prints its tcp:// path, serves one master at
// a time (a second is closed at once) and the next after the first left.
TEST(KivsimListen, ServesOneMasterAtATimeAndStaysUpAcrossReconnects) {
  kivtest::ToolProcess sim({KIVSIM_PATH, "--listen", "127.0.0.1:0", "--quiet"});
  ASSERT_TRUE(sim.ReadUntil(
      [](const kivtest::ToolResult& r) { return r.out.find('\n') != std::string::npos; }, 5000));
  const std::string path = sim.Result().out.substr(0, sim.Result().out.find('\n'));
  ASSERT_EQ(path.rfind("tcp://127.0.0.1:", 0), 0u) << path;

  auto manager = [&](CKivManager& k, int portNumber) {
    KivMapComPort(portNumber, path.c_str());
    ConfigData* config = nullptr;
    k.GetPointerToConfigData(&config);
    kivtest::UseFastTiming(*config);
    config->comConfig->portNumber = portNumber;
    config->comConfig->parityIndex = 0;
  };
  CKivManager first, second;
  manager(first, 20);
  manager(second, 21);
  ASSERT_EQ(first.EstablishConnection(), 0);
  robust::HostJob ping1(robust::Service::kFdlStatus);
  EXPECT_EQ(ping1.Run(first), 0);

  ASSERT_EQ(second.EstablishConnection(), 0);  // the connect itself succeeds
  robust::HostJob refused(robust::Service::kFdlStatus);
  EXPECT_NE(refused.Run(second), 0);
  robust::HostJob ping2(robust::Service::kFdlStatus);
  EXPECT_EQ(ping2.Run(first), 0);

  first.EndConnection();
  second.EndConnection();
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(second.EstablishConnection(), 0);
    robust::HostJob ping(robust::Service::kFdlStatus);
    EXPECT_EQ(ping.Run(second), 0) << "round " << round << " " << ping.record().status;
    second.EndConnection();
  }
  KivMapComPort(20, nullptr);
  KivMapComPort(21, nullptr);
}

}  // namespace
