// Network ports against servers that misbehave, on loopback: the open's
// cancel racing its reset, the helper threads of name lookups bounded and
// joined, Telnet writes cut short by a server that stops reading, a write
// without a time limit ended by closing the line, and a raw server that
// sends before the first request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "KivErrors.h"
#include "KivFrameTrace.h"
#include "NetFixture.h"
#include "NetSocket.h"
#include "OpenCancel.h"
#include "RobustJobs.h"
#include "SerialPort.h"
#include "TelnetCodec.h"

namespace {

using kiv::platform::IoStart;
using kiv::platform::NetFailure;
using kiv::platform::NetFailureCode;
using kiv::platform::OpenCancel;
using kiv::platform::SerialPort;
using kiv::platform::SystemError;
using kiv::platform::TelnetCodec;
using nettest::Clock;
using nettest::Elapsed;

bool Readable(intptr_t fd) {
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Whatever the order a Cancel and a Reset of two threads take, the wake-up
// is up exactly while the state says cancelled: a wait never finds a wake-up
// it then ignores (and would find again at once). A hold outlasts a Reset.
TEST(OpenCancelRule, TheWakeUpFollowsTheStateWhateverTheOrder) {
  std::unique_ptr<OpenCancel> cancel(OpenCancel::Create(nullptr));
  ASSERT_NE(cancel, nullptr);
  for (int round = 0; round < 2000; ++round) {
    // Both threads are let go at once, so that the two calls overlap.
    std::mutex guard;
    std::condition_variable start;
    bool go = false;
    auto when = [&](auto call) {
      return std::thread([&, call] {
        std::unique_lock<std::mutex> lock(guard);
        start.wait(lock, [&] { return go; });
        lock.unlock();
        call();
      });
    };
    std::thread canceller = when([&] { cancel->Cancel(); });
    std::thread resetter = when([&] { cancel->Reset(); });
    {
      std::lock_guard<std::mutex> lock(guard);
      go = true;
    }
    start.notify_all();
    canceller.join();
    resetter.join();
    ASSERT_EQ(Readable(cancel->Handle()), cancel->Cancelled()) << "round " << round;
    cancel->Reset();
    ASSERT_FALSE(Readable(cancel->Handle()));
  }

  cancel->Hold();
  cancel->Reset();
  EXPECT_TRUE(cancel->Cancelled());
  EXPECT_TRUE(Readable(cancel->Handle()));
  cancel->Cancel();
  cancel->Release();
  EXPECT_TRUE(cancel->Cancelled()) << "the cancel made during the hold stays";
  cancel->Reset();
  EXPECT_FALSE(cancel->Cancelled());
  EXPECT_FALSE(Readable(cancel->Handle()));
}

// Lookups no system call can cancel run on helper threads of the cancel: at
// most kMaxHelpers at once (a further one is refused with the resolver's
// "try again" and counted), and none outlives the object.
TEST(OpenCancelRule, HelpersAreBoundedCountedAndJoinedBeforeItGoes) {
  std::unique_ptr<OpenCancel> cancel(OpenCancel::Create(nullptr));
  ASSERT_NE(cancel, nullptr);
  std::mutex guard;
  std::condition_variable go;
  bool released = false;
  std::atomic<int> finished{0};
  auto hang = [&] {
    std::unique_lock<std::mutex> lock(guard);
    go.wait(lock, [&] { return released; });
    lock.unlock();
    ::poll(nullptr, 0, 30);  // still running when the destructor begins
    ++finished;
  };
  for (int i = 0; i < OpenCancel::kMaxHelpers; ++i) {
    SystemError error = 0;
    ASSERT_TRUE(cancel->StartHelper(hang, &error)) << error;
  }
  SystemError error = 0;
  EXPECT_FALSE(cancel->StartHelper(hang, &error));
  EXPECT_EQ(error, NetFailureCode(NetFailure::kBusy));
  cancel->NoteAbandoned();
  const OpenCancel::HelperCounts counts = cancel->Helpers();
  EXPECT_EQ(counts.running, OpenCancel::kMaxHelpers);
  EXPECT_EQ(counts.started, static_cast<uint64_t>(OpenCancel::kMaxHelpers));
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.abandoned, 1u);
  {
    std::lock_guard<std::mutex> lock(guard);
    released = true;
  }
  go.notify_all();
  cancel.reset();
  EXPECT_EQ(finished.load(), OpenCancel::kMaxHelpers);
}

// A loopback server the test plays: it takes one connection with a small
// receive buffer, so that a master's writes fill it soon when it stops
// reading, and (for rfc2217://) accepts the COM-PORT-OPTION.
class Peer {
 public:
  explicit Peer(bool telnet) {
    listen_ = nettest::ListenLoopback(&port_);
    const int small = 4096;
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    accepter_ = std::thread([this, telnet] {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      fd_ = ::accept(listen_, nullptr, nullptr);
      if (fd_ >= 0 && telnet) {
        const uint8_t doComPort[] = {0xFF, 0xFD, 44};
        ::send(fd_, doComPort, sizeof doComPort, MSG_NOSIGNAL);
      }
    });
  }
  ~Peer() {
    Join();
    if (fd_ >= 0) ::close(fd_);
    if (listen_ >= 0) ::close(listen_);
  }
  void Join() {
    if (accepter_.joinable()) accepter_.join();
  }
  std::string Path(const char* scheme) const {
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port_);
  }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads and decodes what the master sent, as a Telnet server does, until
  // `want` line bytes have come (at most 10 s).
  std::vector<uint8_t> LineBytes(size_t want, bool telnet) {
    TelnetCodec server;
    std::vector<uint8_t> data, reply;
    const auto start = Clock::now();
    while (data.size() < want && Elapsed(start) < 10000) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      uint8_t buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (telnet) {
        server.Decode(buffer, static_cast<size_t>(n), &data, &reply);
      } else {
        data.insert(data.end(), buffer, buffer + n);
      }
    }
    return data;
  }

 private:
  int listen_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepter_;
};

class PortEvent {
 public:
  PortEvent() : event_(kiv::platform::CreateNamedEvent("", false)) {}
  ~PortEvent() { kiv::platform::CloseEvent(event_); }
  kiv::platform::Event* get() const { return event_; }

 private:
  kiv::platform::Event* event_;
};

// Writes bytes; the count moved, or -1 with *error.
int64_t Write(SerialPort& port, const std::vector<uint8_t>& bytes, SystemError* error) {
  PortEvent done;
  *error = 0;
  if (port.StartWrite(bytes.data(), static_cast<uint32_t>(bytes.size()), done.get(), error) ==
      IoStart::kFailed)
    return -1;
  uint32_t moved = 0;
  if (!port.WriteResult(&moved, error)) return -1;
  return moved;
}

// A write of 0xFF bytes that the server stops taking is cut wherever the
// socket's buffer ended, also between the two bytes of a doubled 0xFF (the
// leading byte shifts the pairs against the cut), and a negotiation reply
// owed meanwhile finds no room: what the server reads later is the line's
// bytes as they were written, the cut byte whole, then the next write.
TEST(NetPortTelnet, AWriteCutShortAndAReplyWithoutRoomKeepTheStreamWhole) {
  for (const size_t lead : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(lead);
    Peer peer(true);
    kiv::platform::OpenOptions options;
    options.connectTimeoutMs = 5000;
    SystemError error = 0;
    std::unique_ptr<SerialPort> port(
        SerialPort::Open(peer.Path("rfc2217://").c_str(), options, &error));
    ASSERT_NE(port, nullptr) << kiv::platform::SystemErrorText(error);
    peer.Join();
    std::vector<uint8_t> block(lead, 0x11);
    block.resize(lead + 4 * 1024 * 1024, 0xFF);
    port->SetTimeouts(0, 300);
    const int64_t moved = Write(*port, block, &error);
    ASSERT_GT(moved, 0) << error;
    ASSERT_LT(moved, static_cast<int64_t>(block.size())) << "the server took it all";

    // The server asks for an option the master declines: the refusal is owed.
    const uint8_t doTerminalType[] = {0xFF, 0xFD, 24};
    ASSERT_EQ(::send(peer.fd(), doTerminalType, 3, 0), 3);
    ::poll(nullptr, 0, 50);
    PortEvent done;
    uint8_t byte = 0;
    port->StartRead(&byte, 1, done.get(), &error);

    std::vector<uint8_t> expected(block.begin(), block.begin() + moved);
    expected.push_back(0x42);
    std::vector<uint8_t> got;
    std::thread reader([&] { got = peer.LineBytes(expected.size(), true); });
    port->SetTimeouts(0, 5000);
    const int64_t last = Write(*port, {0x42}, &error);
    reader.join();
    EXPECT_EQ(last, 1) << error;
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the stream differs";
  }
}

// A write without a time limit to a server that takes nothing ends when the
// line is closed (EndConnection holds the open's cancel until the worker has
// left), instead of waiting for ever.
TEST(NetPortRaw, AWriteWithoutLimitEndsWhenTheLineIsClosed) {
  Peer peer(false);
  std::unique_ptr<OpenCancel> cancel(OpenCancel::Create(nullptr));
  kiv::platform::OpenOptions options;
  options.cancel = cancel.get();
  SystemError error = 0;
  std::unique_ptr<SerialPort> port(SerialPort::Open(peer.Path("tcp://").c_str(), options, &error));
  ASSERT_NE(port, nullptr) << error;
  peer.Join();
  port->SetTimeouts(100, 0);
  std::atomic<int> elapsed{-1};
  std::thread writer([&] {
    const std::vector<uint8_t> block(32 * 1024 * 1024, 0x55);
    SystemError code = 0;
    const auto start = Clock::now();
    Write(*port, block, &code);
    elapsed = Elapsed(start);
  });
  ::poll(nullptr, 0, 300);
  EXPECT_EQ(elapsed.load(), -1) << "the write did not block";
  const auto held = Clock::now();
  cancel->Hold();
  for (int i = 0; i < 200 && elapsed.load() < 0; ++i) ::poll(nullptr, 0, 10);
  EXPECT_GE(elapsed.load(), 0) << "the hold did not end the write";
  EXPECT_LT(Elapsed(held), 1000);
  peer.Close();  // ends a write that the hold did not
  writer.join();
  cancel->Release();
}

struct Traced {
  std::mutex guard;
  std::vector<uint8_t> received;
  static void Handle(void* context, int fromMaster, const uint8_t* bytes, uint32_t count) {
    auto* self = static_cast<Traced*>(context);
    std::lock_guard<std::mutex> lock(self->guard);
    if (!fromMaster) self->received.insert(self->received.end(), bytes, bytes + count);
  }
};

// A raw server that greets the master as soon as it has connected: the
// greeting is dropped before the first request, shown in the trace, and the
// first job succeeds; a greeting that is a Telnet negotiation fails it with
// the code that says to use rfc2217://.
TEST(NetworkLine, BytesBeforeTheFirstRequestAreDroppedAndTraced) {
  // A banner longer than the two frames the master skips while it hunts for
  // an answer's start, with the bytes of one in it.
  std::vector<uint8_t> hello(700, '=');
  for (const int b : {0x68, 0x05, 0x05, 0x68, 0xE5, 0x0D, 0x0A})
    hello.push_back(static_cast<uint8_t>(b));
  struct Case {
    const char* name;
    std::vector<uint8_t> greeting;
    uint32_t status;
  };
  for (const Case& c :
       {Case{"greeting", hello, 0},
        Case{"telnet", {0xFF, 0xFB, 0x01, 0xFF, 0xFD, 0x2C}, kiv::kErrTelnetOnRawPort}}) {
    SCOPED_TRACE(c.name);
    nettest::NetManager m;
    robust::PrepareStation(m.station());
    std::string error;
    ASSERT_TRUE(m.listener().Listen("127.0.0.1:0", &error)) << error;
    ASSERT_TRUE(m.listener().Start(m.line().path(), &error)) << error;
    nettest::DelayProxy proxy(m.listener().Port(), 0, c.greeting);
    m.MapTo("tcp://127.0.0.1:" + std::to_string(proxy.Port()));
    Traced traced;
    KivSetFrameTrace(&Traced::Handle, &traced);
    ASSERT_EQ(m.manager().EstablishConnection(), 0);
    // Let the greeting arrive: a server's first bytes, before any request.
    ::poll(nullptr, 0, 100);
    robust::HostJob read(robust::Service::kReadVar);
    const int result = read.Run(m.manager());
    KivSetFrameTrace(nullptr, nullptr);
    EXPECT_EQ(read.record().status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(read.CheckDone(m.station()), "");
      // Once: the greeting did not pass for an answer or for noise.
      int requests = 0;
      for (const auto& frame : m.station().Log())
        requests += frame.fromMaster && !frame.bytes.empty() && frame.bytes[0] == 0x68 ? 1 : 0;
      EXPECT_EQ(requests, 1);
      std::lock_guard<std::mutex> lock(traced.guard);
      ASSERT_GE(traced.received.size(), hello.size());
      EXPECT_TRUE(std::equal(hello.begin(), hello.end(), traced.received.begin()));
    } else {
      EXPECT_EQ(result, kiv::kResultFailed);
    }
  }
}

}  // namespace
