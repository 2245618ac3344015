// The serial port over real pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Event.h"
#include "PtyPair.h"
#include "SerialPort.h"

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// CPU time the calling thread has used, in ms.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    done_ = CreateNamedEvent(nullptr, false);
    ASSERT_NE(done_, nullptr);
  }
  void TearDown() override {
    port_.reset();
    CloseEvent(done_);
  }

  void OpenPort() {
    SystemError error = 0;
    port_.reset(SerialPort::Open(pty_.SlavePath().c_str(), &error));
    ASSERT_NE(port_, nullptr) << SystemErrorText(error);
  }

  // Reads length bytes the way the link does: start, wait, collect.
  bool Read(std::vector<unsigned char>* bytes, uint32_t length, SystemError* error) {
    bytes->assign(length, 0);
    ResetEvent(done_);
    const IoStart start = port_->StartRead(bytes->data(), length, done_, error);
    if (start == IoStart::kFailed) return false;
    EXPECT_EQ(WaitForEvent(done_, 0), WaitResult::kSignaled);
    uint32_t moved = 0;
    if (!port_->ReadResult(&moved, error)) return false;
    bytes->resize(moved);
    return true;
  }

  PtyPair pty_;
  Event* done_ = nullptr;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(SerialPortTest, MappedComNameOpensInRawModeAndAppliesSettings) {
  KivMapComPort(4, pty_.SlavePath().c_str());
  SystemError error = 0;
  port_.reset(SerialPort::Open("COM5", &error));
  ASSERT_NE(port_, nullptr) << SystemErrorText(error);

  termios t{};
  ASSERT_EQ(tcgetattr(pty_.Master(), &t), 0);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_FALSE(t.c_iflag & (ICRNL | IXON));

  // A pseudo-terminal keeps speed, stop bits and flow control, but forces
  // 8 data bits without parity whatever is asked; applying still succeeds.
  struct Case {
    LineSettings settings;
    speed_t speed;
  };
  const Case cases[] = {
      {{9600, 8, Parity::kNone, StopBits::kOne, false}, B9600},
      {{19200, 8, Parity::kEven, StopBits::kOne, true}, B19200},
      {{115200, 7, Parity::kOdd, StopBits::kTwo, true}, B115200},
      // The same speed again with parity: the C library reports EINVAL for a
      // pseudo-terminal that kept its framing, yet the settings were applied.
      {{115200, 8, Parity::kEven, StopBits::kOne, false}, B115200},
      {{115200, 8, Parity::kEven, StopBits::kOne, false}, B115200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.baudRate);
    ASSERT_EQ(port_->ApplySettings(c.settings), 0u);
    ASSERT_EQ(tcgetattr(pty_.Master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.settings.stopBits == StopBits::kTwo);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.settings.ctsOutputFlow);

    LineSettings read;
    ASSERT_EQ(port_->GetSettings(&read), 0u);
    EXPECT_EQ(read.baudRate, c.settings.baudRate);
    EXPECT_EQ(read.stopBits, c.settings.stopBits);
    EXPECT_EQ(read.ctsOutputFlow, c.settings.ctsOutputFlow);
    EXPECT_EQ(read.dataBits, 8u);
    EXPECT_EQ(read.parity, Parity::kNone);
  }

  LineSettings bad;
  bad.baudRate = 12345;
  EXPECT_EQ(port_->ApplySettings(bad), static_cast<SystemError>(EINVAL));
  bad = LineSettings{};
  bad.dataBits = 9;
  EXPECT_EQ(port_->ApplySettings(bad), static_cast<SystemError>(EINVAL));
  KivMapComPort(4, nullptr);
}

TEST_F(SerialPortTest, SecondOpenOfTheSameDeviceIsRefusedUntilTheFirstCloses) {
  OpenPort();
  SystemError error = 0;
  std::unique_ptr<SerialPort> second(SerialPort::Open(pty_.SlavePath().c_str(), &error));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(error, static_cast<SystemError>(EBUSY));

  port_.reset();
  second.reset(SerialPort::Open(pty_.SlavePath().c_str(), &error));
  EXPECT_NE(second, nullptr) << SystemErrorText(error);
}

TEST_F(SerialPortTest, MissingDeviceFailsWithNotFoundAndAText) {
  KivMapComPort(6, "/dev/kiv-no-such-device");
  for (const char* name : {"/dev/kiv-no-such-device", "COM7", "COM0", ""}) {
    SCOPED_TRACE(name);
    SystemError error = 0;
    std::unique_ptr<SerialPort> port(SerialPort::Open(name, &error));
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(error, FileNotFoundError());
  }
  EXPECT_FALSE(SystemErrorText(FileNotFoundError()).empty());
  KivMapComPort(6, nullptr);

  SystemError error = 0;
  EXPECT_EQ(SerialPort::Open(nullptr, &error), nullptr);
  EXPECT_EQ(error, static_cast<SystemError>(EINVAL));
}

TEST_F(SerialPortTest, ReadWithNothingOnTheLineMovesNothingWithinItsTimeout) {
  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(100, 100), 0u);
  std::vector<unsigned char> bytes;
  SystemError error = 0;
  const auto start = Clock::now();
  const double cpuStart = ThreadCpuMs();
  ASSERT_TRUE(Read(&bytes, 4, &error)) << SystemErrorText(error);
  const long elapsed = MsSince(start);
  EXPECT_TRUE(bytes.empty());
  EXPECT_GE(elapsed, 95);
  EXPECT_LT(elapsed, 1000);
  EXPECT_LT(ThreadCpuMs() - cpuStart, 30.0);  // waited, did not spin

  // A total of 0 takes only what is there.
  ASSERT_EQ(port_->SetTimeouts(0, 100), 0u);
  const auto again = Clock::now();
  ASSERT_TRUE(Read(&bytes, 4, &error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_LT(MsSince(again), 50);
}

TEST_F(SerialPortTest, ReadReturnsAsSoonAsAllBytesHaveArrived) {
  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(5000, 1000), 0u);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pty_.WriteMaster({0x68, 0x10});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pty_.WriteMaster({0x10, 0x68, 0xE5});
  });
  std::vector<unsigned char> bytes;
  SystemError error = 0;
  const auto start = Clock::now();
  const bool ok = Read(&bytes, 4, &error);
  const long elapsed = MsSince(start);
  writer.join();
  ASSERT_TRUE(ok) << SystemErrorText(error);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x68, 0x10, 0x10, 0x68}));
  EXPECT_LT(elapsed, 2000);

  // The byte behind them stays for the next read; a short read ends by the
  // timeout with what came.
  ASSERT_EQ(port_->SetTimeouts(50, 1000), 0u);
  ASSERT_TRUE(Read(&bytes, 3, &error));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0xE5}));
}

// A frame that trickles in at the line's rate is read with a few wake-ups,
// not one per byte: the reading thread is switched out far fewer times than
// bytes arrive, and still gets them all.
TEST_F(SerialPortTest, ReadOfATricklingFrameDoesNotWakeForEveryByte) {
  OpenPort();
  LineSettings settings;
  ASSERT_EQ(port_->GetSettings(&settings), 0u);
  settings.baudRate = 115200;  // a character takes 95 us
  ASSERT_EQ(port_->ApplySettings(settings), 0u);
  ASSERT_EQ(port_->SetTimeouts(5000, 1000), 0u);
  constexpr uint32_t kBytes = 240;
  std::vector<unsigned char> sent(kBytes);
  for (uint32_t i = 0; i < kBytes; ++i) sent[i] = static_cast<unsigned char>(i);
  std::thread writer([&] {
    for (unsigned char b : sent) {
      pty_.WriteMaster({b});
      std::this_thread::sleep_for(std::chrono::microseconds(95));
    }
  });
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  std::vector<unsigned char> bytes;
  SystemError error = 0;
  const bool ok = Read(&bytes, kBytes, &error);
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  writer.join();
  ASSERT_TRUE(ok) << SystemErrorText(error);
  EXPECT_EQ(bytes, sent);
  // Not one wake-up per byte: the read sleeps for what is due at the line's
  // rate. A loaded machine trickles slower than the line (each 95 us sleep of
  // the writer ends late), which costs the reader a few more wake-ups, never
  // one per byte.
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, kBytes / 4) << "wake-ups for " << kBytes << " bytes";
}

TEST_F(SerialPortTest, WriteHandsAllBytesToTheDevice) {
  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(1000, 1000), 0u);
  const std::vector<unsigned char> frame = {0x10, 0x02, 0x00, 0x5C, 0x5E, 0x16};
  SystemError error = 0;
  ASSERT_EQ(port_->StartWrite(frame.data(), static_cast<uint32_t>(frame.size()), done_, &error),
            IoStart::kCompleted);
  EXPECT_TRUE(IsEventSet(done_));
  uint32_t moved = 0;
  ASSERT_TRUE(port_->WriteResult(&moved, &error));
  EXPECT_EQ(moved, frame.size());
  EXPECT_EQ(port_->Flush(), 0u);
  EXPECT_EQ(pty_.ReadMaster(frame.size(), 1000), frame);
}

// Bytes that arrived before the discard are gone; what comes after is read.
TEST_F(SerialPortTest, DiscardInputDropsOnlyWhatHasArrived) {
  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(1000, 1000), 0u);
  ASSERT_TRUE(pty_.WriteMaster({'O', 'K', '\r', '\n'}));
  std::vector<unsigned char> bytes;
  SystemError error = 0;
  // The first byte read shows that the whole write has arrived.
  ASSERT_TRUE(Read(&bytes, 1, &error));
  ASSERT_EQ(bytes, (std::vector<unsigned char>{'O'}));
  EXPECT_EQ(port_->DiscardInput(), 0u);
  ASSERT_EQ(port_->SetTimeouts(50, 1000), 0u);
  ASSERT_TRUE(Read(&bytes, 4, &error));
  EXPECT_TRUE(bytes.empty());
  ASSERT_TRUE(pty_.WriteMaster({'C'}));
  ASSERT_EQ(port_->SetTimeouts(1000, 1000), 0u);
  ASSERT_TRUE(Read(&bytes, 1, &error));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{'C'}));
}

TEST_F(SerialPortTest, WriteToAPeerThatDoesNotReadEndsByItsTimeout) {
  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(100, 100), 0u);
  const std::vector<unsigned char> big(1 << 20, 0x55);
  SystemError error = 0;
  const auto start = Clock::now();
  const double cpuStart = ThreadCpuMs();
  ASSERT_EQ(port_->StartWrite(big.data(), static_cast<uint32_t>(big.size()), done_, &error),
            IoStart::kCompleted);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_LT(ThreadCpuMs() - cpuStart, 50.0);
  uint32_t moved = 0;
  ASSERT_TRUE(port_->WriteResult(&moved, &error));
  EXPECT_LT(moved, big.size());
  // Flushing is bounded as well.
  const auto flushStart = Clock::now();
  port_->Flush();
  EXPECT_LT(MsSince(flushStart), 2000);
}

TEST_F(SerialPortTest, OtherSideClosingFailsAPendingReadPromptly) {
  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(5000, 1000), 0u);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty_.CloseMaster();
  });
  std::vector<unsigned char> bytes;
  SystemError error = 0;
  const auto start = Clock::now();
  const bool ok = Read(&bytes, 4, &error);
  const long elapsed = MsSince(start);
  closer.join();
  EXPECT_FALSE(ok);
  EXPECT_NE(error, 0u);
  EXPECT_LT(elapsed, 2000);

  uint32_t moved = 7;
  EXPECT_FALSE(port_->ReadResult(&moved, &error));
  EXPECT_EQ(moved, 0u);
  const unsigned char byte = 0xE5;
  EXPECT_EQ(port_->StartWrite(&byte, 1, done_, &error), IoStart::kFailed);
  EXPECT_NE(error, 0u);
  EXPECT_NE(port_->ClearError(), 0u);
}

TEST_F(SerialPortTest, ReadCutShortByTheOtherSideClosingFails) {
  // Part of a frame, then the device goes: the rest can never come, so the read
  // fails with the system's code instead of ending short as a timeout would.
  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(5000, 1000), 0u);
  std::thread peer([&] {
    pty_.WriteMaster({0x68, 0x10, 0x10});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the read has them
    pty_.CloseMaster();
  });
  std::vector<unsigned char> bytes;
  SystemError error = 0;
  const auto start = Clock::now();
  const bool ok = Read(&bytes, 8, &error);
  peer.join();
  EXPECT_FALSE(ok) << bytes.size() << " byte(s) delivered as a short read";
  EXPECT_EQ(error, static_cast<SystemError>(EIO));
  EXPECT_LT(MsSince(start), 2000);
}

TEST_F(SerialPortTest, OpeningDiscardsWhatArrivedBefore) {
  // Someone else holds the device open, as a station does, so that bytes the
  // last user left unread stay in the device's queue when the port closes.
  const int holder = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  OpenPort();
  ASSERT_TRUE(pty_.WriteMaster({0x68, 0xF9, 0xFA, 0x68, 0xE5, 0x16}));
  ASSERT_EQ(port_->SetTimeouts(1000, 1000), 0u);
  std::vector<unsigned char> bytes;
  SystemError error = 0;
  ASSERT_TRUE(Read(&bytes, 4, &error)) << SystemErrorText(error);
  ASSERT_EQ(bytes.size(), 4u);  // two bytes of it stay unread
  port_.reset();

  OpenPort();
  ASSERT_EQ(port_->SetTimeouts(50, 1000), 0u);
  ASSERT_TRUE(Read(&bytes, 2, &error));
  EXPECT_TRUE(bytes.empty()) << "bytes from before the open were read";
  ASSERT_TRUE(pty_.WriteMaster({0x10}));
  ASSERT_EQ(port_->SetTimeouts(1000, 1000), 0u);
  ASSERT_TRUE(Read(&bytes, 1, &error));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x10}));
  port_.reset();
  ::close(holder);
}

// A read that begins right after a write waits in the kernel for most of the
// time the frame takes on the line before the answer can come. A peer that
// does not pace the line answers sooner: its answer ends the wait at once;
// one that answers after that time is read as well.
TEST_F(SerialPortTest, AnAnswerToAWriteIsReadWhenItComesSoonerOrLaterThanTheLineAllows) {
  OpenPort();
  LineSettings settings;
  ASSERT_EQ(port_->GetSettings(&settings), 0u);
  settings.baudRate = 9600;  // 200 bytes take 229 ms on the line
  ASSERT_EQ(port_->ApplySettings(settings), 0u);
  ASSERT_EQ(port_->SetTimeouts(3000, 3000), 0u);
  const std::vector<unsigned char> frame(200, 0x55);
  SystemError error = 0;
  auto write = [&] {
    ASSERT_EQ(port_->StartWrite(frame.data(), static_cast<uint32_t>(frame.size()), done_, &error),
              IoStart::kCompleted);
    ResetEvent(done_);
    EXPECT_EQ(pty_.ReadMaster(frame.size(), 1000).size(), frame.size());
  };

  write();
  std::thread sooner([&] { pty_.WriteMaster({0xE5}); });
  std::vector<unsigned char> bytes;
  auto start = Clock::now();
  bool ok = Read(&bytes, 1, &error);
  sooner.join();
  ASSERT_TRUE(ok) << SystemErrorText(error);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0xE5}));
  EXPECT_LT(MsSince(start), 150) << "the answer that came at once waited for the line time";

  write();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    pty_.WriteMaster({0x68, 0x10});
  });
  start = Clock::now();
  ok = Read(&bytes, 2, &error);
  later.join();
  ASSERT_TRUE(ok) << SystemErrorText(error);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x68, 0x10}));
  EXPECT_GE(MsSince(start), 350);
  EXPECT_LT(MsSince(start), 2500);
}

TEST_F(SerialPortTest, NullBufferIsRefused) {
  OpenPort();
  SystemError error = 0;
  EXPECT_EQ(port_->StartRead(nullptr, 4, done_, &error), IoStart::kFailed);
  EXPECT_EQ(error, static_cast<SystemError>(EINVAL));
  EXPECT_EQ(port_->StartWrite(nullptr, 4, done_, &error), IoStart::kFailed);
  EXPECT_EQ(error, static_cast<SystemError>(EINVAL));
  EXPECT_FALSE(IsEventSet(done_));
}

}  // namespace
}  // namespace kiv::platform
