// The Win32 platform backend under Wine. The serial tests expect an echo peer
// on the far side of COM1 (scripts/wine-test runs one on a pseudo-terminal):
// every byte written comes back.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Event.h"
#include "File.h"
#include "Mutex.h"
#include "SerialPort.h"
#include "SystemError.h"
#include "Thread.h"

using namespace kiv::platform;
using Clock = std::chrono::steady_clock;

namespace {

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct EventCloser {
  void operator()(Event* event) const { CloseEvent(event); }
};
using EventPtr = std::unique_ptr<Event, EventCloser>;

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemError error = 0;
    port_.reset(SerialPort::Open("COM1", &error));
    ASSERT_NE(port_, nullptr) << "COM1: " << SystemErrorText(error);
    LineSettings settings;
    ASSERT_EQ(port_->GetSettings(&settings), 0u);
    settings.baudRate = 115200;
    settings.dataBits = 8;
    settings.parity = Parity::kNone;
    settings.stopBits = StopBits::kOne;
    ASSERT_EQ(port_->ApplySettings(settings), 0u);
    readEvent_.reset(CreateNamedEvent("", false));
    writeEvent_.reset(CreateNamedEvent("", false));
    ASSERT_TRUE(readEvent_ && writeEvent_);
  }

  // One overlapped write in the pattern of the link layer.
  uint32_t Write(const std::string& bytes) {
    EXPECT_EQ(port_->SetTimeouts(1000, 1000), 0u);
    SystemError error = 0;
    IoStart start = port_->StartWrite(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                      writeEvent_.get(), &error);
    EXPECT_NE(start, IoStart::kFailed) << error;
    EXPECT_EQ(WaitForEvent(writeEvent_.get(), 2000), WaitResult::kSignaled);
    uint32_t moved = 0;
    EXPECT_TRUE(port_->WriteResult(&moved, &error)) << error;
    ResetEvent(writeEvent_.get());
    return moved;
  }

  // One overlapped read of up to length bytes within timeoutMs.
  std::string Read(uint32_t length, uint32_t timeoutMs) {
    EXPECT_EQ(port_->SetTimeouts(timeoutMs, 0), 0u);
    std::string buffer(length, '\0');
    SystemError error = 0;
    IoStart start = port_->StartRead(&buffer[0], length, readEvent_.get(), &error);
    EXPECT_NE(start, IoStart::kFailed) << error;
    EXPECT_EQ(WaitForEvent(readEvent_.get(), timeoutMs + 2000), WaitResult::kSignaled);
    uint32_t moved = 0;
    EXPECT_TRUE(port_->ReadResult(&moved, &error)) << error;
    ResetEvent(readEvent_.get());
    buffer.resize(moved);
    return buffer;
  }

  std::unique_ptr<SerialPort> port_;
  EventPtr readEvent_;
  EventPtr writeEvent_;
};

}  // namespace

TEST_F(SerialTest, SettingsReadBackAsApplied) {
  LineSettings settings;
  settings.baudRate = 19200;
  settings.dataBits = 8;
  settings.ctsOutputFlow = true;
  ASSERT_EQ(port_->ApplySettings(settings), 0u);
  LineSettings back;
  ASSERT_EQ(port_->GetSettings(&back), 0u);
  EXPECT_EQ(back.baudRate, 19200u);
  EXPECT_EQ(back.dataBits, 8);
  EXPECT_EQ(back.parity, Parity::kNone);
  EXPECT_EQ(back.stopBits, StopBits::kOne);
  EXPECT_TRUE(back.ctsOutputFlow);
  EXPECT_EQ(port_->Flush(), 0u);
  EXPECT_EQ(port_->ClearError(), 0u);
}

TEST_F(SerialTest, WrittenBytesComeBackAndAReadEndsAsSoonAsTheyAre) {
  ASSERT_EQ(Write(std::string("\x68\x03\x03\x68\x02\x00\x6C\x16", 8)), 8u);
  auto start = Clock::now();
  EXPECT_EQ(Read(8, 3000), std::string("\x68\x03\x03\x68\x02\x00\x6C\x16", 8));
  EXPECT_LT(MsSince(start), 2000);
}

TEST_F(SerialTest, ReadEndingByItsTimeoutMovesNothing) {
  auto start = Clock::now();
  EXPECT_EQ(Read(4, 300), "");
  long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 2000);
  // Fewer bytes than asked for: the read ends by its timeout with what came.
  ASSERT_EQ(Write("ab"), 2u);
  EXPECT_EQ(Read(4, 300), "ab");
}

TEST_F(SerialTest, ReadWithZeroTimeoutReturnsAtOnce) {
  auto start = Clock::now();
  EXPECT_EQ(Read(1, 0), "");
  EXPECT_LT(MsSince(start), 1000);
}

// A read the caller stopped waiting for must not write into the caller's
// buffer; the bytes it took go to the next read, in order.
TEST_F(SerialTest, AbandonedReadKeepsItsBytesForTheNextRead) {
  ASSERT_EQ(port_->SetTimeouts(5000, 0), 0u);
  char first[4] = {0, 0, 0, 0};
  SystemError error = 0;
  ASSERT_NE(port_->StartRead(first, 4, readEvent_.get(), &error), IoStart::kFailed);
  ASSERT_EQ(WaitForEvent(readEvent_.get(), 20), WaitResult::kTimeout);
  ResetEvent(readEvent_.get());
  ASSERT_EQ(Write("wxyz12"), 6u);
  // The abandoned read completes on its own and signals its (shared) event.
  EXPECT_EQ(WaitForEvent(readEvent_.get(), 3000), WaitResult::kSignaled);
  EXPECT_EQ(std::string(first, 4), std::string(4, '\0'));
  ResetEvent(readEvent_.get());
  EXPECT_EQ(Read(2, 1000), "wx");
  EXPECT_EQ(Read(4, 1000), "yz12");
}

// Bytes that arrived before the discard are gone; what comes after is read.
TEST_F(SerialTest, DiscardInputDropsOnlyWhatHasArrived) {
  // The peer echoes each write at once, so the first byte read shows that
  // the rest of it has arrived too.
  ASSERT_EQ(Write("OK\r\n"), 4u);
  ASSERT_EQ(Read(1, 2000), "O");
  EXPECT_EQ(port_->DiscardInput(), 0u);
  EXPECT_EQ(Read(4, 200), "");
  ASSERT_EQ(Write("C"), 1u);
  EXPECT_EQ(Read(1, 2000), "C");
}

TEST_F(SerialTest, PortInUseOrMissingFailsWithSystemCodeAndText) {
  for (const char* name : {"COM7", "COM12", "\\\\.\\COM31"}) {
    SystemError error = 0;
    std::unique_ptr<SerialPort> other(SerialPort::Open(name, &error));
    EXPECT_EQ(other, nullptr) << name;
    EXPECT_NE(error, 0u) << name;
    EXPECT_FALSE(SystemErrorText(error).empty());
  }
  SystemError error = 0;
  EXPECT_EQ(SerialPort::Open("", &error), nullptr);
  EXPECT_NE(error, 0u);
}

TEST_F(SerialTest, StartWithoutEventIsRefused) {
  char byte = 0;
  SystemError error = 0;
  EXPECT_EQ(port_->StartRead(&byte, 1, nullptr, &error), IoStart::kFailed);
  EXPECT_NE(error, 0u);
  uint32_t moved = 7;
  EXPECT_FALSE(port_->ReadResult(&moved, &error));
  EXPECT_EQ(moved, 0u);
}

TEST(Win32Event, SameNameIsOneEventUnnamedArePrivate) {
  EventPtr a(CreateNamedEvent("KivWineTest_Shared", false));
  EventPtr b(CreateNamedEvent("KivWineTest_Shared", true));  // exists: stays reset
  EventPtr c(CreateNamedEvent("", false));
  EventPtr d(CreateNamedEvent(nullptr, false));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_FALSE(IsEventSet(b.get()));
  SetEvent(a.get());
  EXPECT_TRUE(IsEventSet(b.get()));
  EXPECT_EQ(WaitForEvent(b.get(), 0), WaitResult::kSignaled);
  ResetEvent(b.get());
  EXPECT_FALSE(IsEventSet(a.get()));
  SetEvent(c.get());
  EXPECT_FALSE(IsEventSet(d.get()));
  auto start = Clock::now();
  EXPECT_EQ(WaitForEvent(d.get(), 100), WaitResult::kTimeout);
  EXPECT_GE(MsSince(start), 90);
  SystemError error = 0;
  EXPECT_EQ(WaitForEvent(nullptr, 0, &error), WaitResult::kFailed);
  EXPECT_NE(error, 0u);
}

TEST(Win32Thread, RunsOnlyOnceResumedAndNeverWhenDestroyedSuspended) {
  std::atomic<int> runs{0};
  EventPtr done(CreateNamedEvent("", false));
  {
    Thread thread([&] {
      runs++;
      SetEvent(done.get());
    });
    EXPECT_EQ(WaitForEvent(done.get(), 100), WaitResult::kTimeout);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_NE(thread.Id(), 0u);
    EXPECT_NE(thread.Id(), CurrentThreadId());
    EXPECT_EQ(thread.Resume(), 0u);
    EXPECT_TRUE(thread.Join(5000));
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(runs.load(), 1);
  }
  {
    Thread never([&] { runs++; });
  }
  EXPECT_EQ(runs.load(), 1);
}

TEST(Win32Mutex, ReentrantAndTimedFromAnotherThread) {
  CMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock(0));
  std::atomic<bool> got{true};
  long waited = 0;
  Thread other([&] {
    auto start = Clock::now();
    got = mutex.Lock(150);
    waited = MsSince(start);
  });
  other.Resume();
  ASSERT_TRUE(other.Join(5000));
  EXPECT_FALSE(got.load());
  EXPECT_GE(waited, 120);
  mutex.Unlock();
  mutex.Unlock();
}

TEST(Win32File, CreateWriteReadSizeAndMissing) {
  const char* path = "kiv_wine_file.bin";
  SystemError error = 0;
  {
    std::unique_ptr<File> file(File::CreateReplacing(path, &error));
    ASSERT_NE(file, nullptr) << error;
    uint32_t written = 0;
    ASSERT_EQ(file->Write("\x01\x02\x03", 3, &written), 0u);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(file->Flush(), 0u);
    // Not shared while open.
    std::unique_ptr<File> again(File::OpenExisting(path, &error));
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(file->Close(), 0u);
  }
  std::unique_ptr<File> file(File::OpenExisting(path, &error));
  ASSERT_NE(file, nullptr) << error;
  uint64_t size = 0;
  ASSERT_EQ(file->Size(&size), 0u);
  EXPECT_EQ(size, 3u);
  char buffer[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(file->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(std::string(buffer, got), "\x01\x02\x03");
  file.reset();
  std::remove(path);
  EXPECT_EQ(File::OpenExisting("kiv_wine_missing.bin", &error), nullptr);
  EXPECT_EQ(error, FileNotFoundError());
}

// A file beyond 32 bits is sized whole (sparse: nothing of that size is
// written).
TEST(Win32File, SizeBeyond32BitsIsToldWhole) {
  const char* path = "kiv_wine_huge.bin";
  const uint64_t length = (uint64_t{1} << 32) + 10;
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(length);
  const bool extended = ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  ::CloseHandle(h);
  ASSERT_TRUE(extended) << ::GetLastError();
  SystemError error = 0;
  std::unique_ptr<File> file(File::OpenExisting(path, &error));
  ASSERT_NE(file, nullptr) << error;
  uint64_t size = 0;
  EXPECT_EQ(file->Size(&size), 0u);
  EXPECT_EQ(size, length);
  file.reset();
  std::remove(path);
  EXPECT_EQ(File::TooLargeError(), static_cast<SystemError>(ERROR_FILE_TOO_LARGE));
}

// The link pauses in 5 ms steps; a step must not grow to the system tick.
TEST(Win32Thread, ShortSleepsKeepTheirLength) {
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) SleepMs(5);
  long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 95);
  EXPECT_LT(elapsed, 250);
}

// The poll pause runs on a thread timer: it ends with its own timer's message,
// neither earlier, when other messages (a posted one, the messages of another
// timer of the thread) come first, nor much later.
TEST(Win32Thread, ThreadTimerPauseEndsWithItsOwnTimer) {
  const UINT_PTR other = ::SetTimer(nullptr, 0, 10, nullptr);  // also makes the queue
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(::PostThreadMessageA(::GetCurrentThreadId(), WM_APP + 7, 0, 0));
  auto start = Clock::now();
  WaitThreadTimer(120);
  long elapsed = MsSince(start);
  ::KillTimer(nullptr, other);
  EXPECT_GE(elapsed, 110);
  EXPECT_LT(elapsed, 600);
}

// A tcp:// port whose server closes the connection in order (FIN, no error):
// the connection check tells it, as it tells a reset.
TEST(Win32NetPort, AnOrderlyCloseByTheServerFailsTheConnectionCheck) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string path = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  SystemError error = 0;
  std::unique_ptr<SerialPort> port(SerialPort::Open(path.c_str(), &error));
  ASSERT_NE(port, nullptr) << error;
  SOCKET server = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(port->ClearError(), 0u);
  ::shutdown(server, SD_SEND);
  ::closesocket(server);
  // Bounded: the close reaches the client within a few milliseconds.
  SystemError check = 0;
  for (int i = 0; i < 100 && check == 0; ++i) {
    ::Sleep(10);
    check = port->ClearError();
  }
  EXPECT_EQ(check, static_cast<SystemError>(WSAECONNRESET));
  port.reset();
  ::closesocket(listener);
}
