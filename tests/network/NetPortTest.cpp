// A tcp:// port at the port interface, against a peer the test plays on a
// loopback socket: timed reads (the rest after the timeout, only what is there
// with 0), DiscardInput dropping what has arrived, writes, and the server's
// close failing reads and writes with ECONNRESET.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"
#include "NetFixture.h"
#include "SerialPort.h"
#include "ToolProcess.h"

namespace {

using kiv::platform::IoStart;
using kiv::platform::SerialPort;
using nettest::Clock;
using nettest::Elapsed;

class NetPortPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t port = 0;
    listenFd_ = nettest::ListenLoopback(&port);
    ASSERT_GE(listenFd_, 0);
    kiv::platform::SystemError error = 0;
    port_.reset(SerialPort::Open(("tcp://127.0.0.1:" + std::to_string(port)).c_str(), &error));
    ASSERT_NE(port_, nullptr) << error;
    peer_ = ::accept(listenFd_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    done_ = kiv::platform::CreateNamedEvent("", false);
  }
  void TearDown() override {
    if (done_) kiv::platform::CloseEvent(done_);
    if (peer_ >= 0) ::close(peer_);
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  void PeerSends(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // A read of `want` bytes with the read timeout given: the bytes, or the code.
  std::vector<uint8_t> Read(uint32_t want, uint32_t timeoutMs, kiv::platform::SystemError* error) {
    port_->SetTimeouts(timeoutMs, 200);
    std::vector<uint8_t> buffer(want);
    *error = 0;
    if (port_->StartRead(buffer.data(), want, done_, error) != IoStart::kCompleted) return {};
    uint32_t moved = 0;
    EXPECT_TRUE(port_->ReadResult(&moved, error));
    buffer.resize(moved);
    return buffer;
  }

  int listenFd_ = -1;
  int peer_ = -1;
  std::unique_ptr<SerialPort> port_;
  kiv::platform::Event* done_ = nullptr;
};

TEST_F(NetPortPeer, ReadsAreTimedAndDiscardDropsWhatHasArrived) {
  kiv::platform::SystemError error = 0;
  PeerSends({1, 2, 3});
  // Four asked, three sent: the read ends at its timeout with three.
  auto start = Clock::now();
  EXPECT_EQ(Read(4, 150, &error), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_GE(Elapsed(start), 140);
  // A timeout of 0 takes only what is there: nothing.
  start = Clock::now();
  EXPECT_TRUE(Read(4, 0, &error).empty());
  EXPECT_EQ(error, 0u);
  EXPECT_LT(Elapsed(start), 50);

  PeerSends({9, 9, 9});
  ::poll(nullptr, 0, 50);  // let them arrive: they are what DiscardInput drops
  EXPECT_EQ(port_->DiscardInput(), 0u);
  PeerSends({4, 5});
  EXPECT_EQ(Read(2, 500, &error), (std::vector<uint8_t>{4, 5}));
}

TEST_F(NetPortPeer, WritesArriveAndAClosedConnectionFailsWithEconnreset) {
  const std::vector<uint8_t> frame{0x10, 0x02, 0x00, 0x49, 0x4B, 0x16};
  port_->SetTimeouts(200, 200);
  kiv::platform::SystemError error = 0;
  ASSERT_EQ(port_->StartWrite(frame.data(), static_cast<uint32_t>(frame.size()), done_, &error),
            IoStart::kCompleted);
  uint32_t moved = 0;
  EXPECT_TRUE(port_->WriteResult(&moved, &error));
  EXPECT_EQ(moved, frame.size());
  std::vector<uint8_t> got(frame.size());
  EXPECT_EQ(::recv(peer_, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, frame);
  EXPECT_EQ(port_->ClearError(), 0u);

  PeerSends({0xE5});
  ::close(peer_);
  peer_ = -1;
  // What came before the close is still read; then the reads fail at once
  // instead of running out of time, and so do writes.
  const auto start = Clock::now();
  EXPECT_EQ(Read(1, 1000, &error), (std::vector<uint8_t>{0xE5}));
  EXPECT_TRUE(Read(1, 1000, &error).empty());
  EXPECT_EQ(error, static_cast<uint32_t>(ECONNRESET));
  EXPECT_LT(Elapsed(start), 500);
  EXPECT_EQ(port_->StartWrite(frame.data(), 1, done_, &error), IoStart::kFailed);
  EXPECT_EQ(error, static_cast<uint32_t>(ECONNRESET));
  EXPECT_EQ(port_->ClearError(), static_cast<uint32_t>(ECONNRESET));
}

#ifdef KIV_TOOL_PATH
// kiv on a network port: a failed connect is explained as one, and a station
// that stays silent behind a device server gets the timing hint.
TEST(KivToolOnNetwork, ExplainsAFailedConnectAndASilentServer) {
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(nettest::FreePort());
  kivtest::ToolResult r = kivtest::RunTool({KIV_TOOL_PATH, "--port", refused, "ping"}, 20000);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("cannot connect to " + refused + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("adapter is plugged in"), std::string::npos) << r.err;

  uint16_t port = 0;
  const int silent = nettest::ListenLoopback(&port);
  ASSERT_GE(silent, 0);
  r = kivtest::RunTool({KIV_TOOL_PATH, "--port", "tcp://127.0.0.1:" + std::to_string(port),
                        "--timing", "ackTimeout=100", "--timing", "statusTimeout=100", "status"},
                       20000);
  ::close(silent);
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_NE(r.err.find("did not answer"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("behind a device server"), std::string::npos) << r.err;
}

// rfc2217:// to a port that takes the connection and never speaks Telnet (a
// raw port): told as such within seconds, with the path to try.
TEST(KivToolOnNetwork, SaysARawPortIsNotAnRfc2217Server) {
  uint16_t port = 0;
  const int silent = nettest::ListenLoopback(&port);
  ASSERT_GE(silent, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const auto start = Clock::now();
  const kivtest::ToolResult r =
      kivtest::RunTool({KIV_TOOL_PATH, "--port", "rfc2217://" + address, "ping"}, 20000);
  ::close(silent);
  EXPECT_LT(Elapsed(start), 10000);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("not an RFC 2217 server: a raw port? try tcp://" + address),
            std::string::npos)
      << r.err;
}

// 120 ms each way, station 2 answering and station 3 silent: read and watch
// both give the hint with the round trip measured on the answers that came
// and the --timeout that allows for it.
TEST(KivToolOnNetwork, ASlowRoundTripGetsATimeoutNumberInReadAndWatch) {
  nettest::NetManager m;
  std::string error;
  ASSERT_TRUE(m.listener().Listen("127.0.0.1:0", &error)) << error;
  ASSERT_TRUE(m.listener().Start(m.line().path(), &error)) << error;
  nettest::DelayProxy proxy(m.listener().Port(), 120);
  const std::string port = "tcp://127.0.0.1:" + std::to_string(proxy.Port());
  const std::string item = "10 08 00 01 00 00 00 00 00 00";
  const std::string tags = ::testing::TempDir() + "kivnet-" + std::to_string(getpid()) + ".toml";
  {
    std::ofstream out(tags);
    out << "[[tag]]\nname = \"a\"\nitem = \"" << item << "\"\nstation = 2\n"
        << "[[tag]]\nname = \"b\"\nitem = \"" << item << "\"\nstation = 3\n";
  }
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"read", "a", "b"},
        std::vector<std::string>{"watch", "--count", "1", "--csv", "-", "a", "b"}}) {
    std::vector<std::string> args = {KIV_TOOL_PATH, "--port", port, "--timeout",
                                     "1000",        "--tags", tags};
    args.insert(args.end(), command.begin(), command.end());
    const kivtest::ToolResult r = kivtest::RunTool(args, 30000);
    EXPECT_NE(r.exitStatus, 0) << command[0] << "\n" << r.err;
    const std::string words =
        "; behind a device server every exchange also waits for the "
        "network round trip, here about ";
    const size_t at = r.err.find(words);
    ASSERT_NE(at, std::string::npos) << command[0] << "\n" << r.err;
    const int measured = std::atoi(r.err.c_str() + at + words.size());
    EXPECT_GE(measured, 240) << r.err;
    EXPECT_LT(measured, 2000) << r.err;
    EXPECT_NE(r.err.find(" ms: raise --timeout to ", at), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("station 3 did not answer"), std::string::npos) << r.err;
  }
  std::remove(tags.c_str());
}
#endif

}  // namespace
