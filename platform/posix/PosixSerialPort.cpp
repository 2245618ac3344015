// The serial port on POSIX: a tty opened non-blocking and exclusively, in raw
// mode. Reads and writes run to their end within the total timeout, waiting in
// poll(), and complete before they return (the event is then already set).
// A read of several bytes sleeps for the time they take on the line at the
// configured rate before it looks for them, so that a frame arriving byte by
// byte costs a few wake-ups, not one per byte, and then waits in poll() for
// what a pausing peer still owes; every read looks once before it sleeps, so
// that bytes already there cost a call, not their line time. Flush makes no
// system call when nothing was written since the output last drained.
//
// A network path opens the network backend (NetPort) instead; every
// operation of such a port goes to it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "Deadline.h"
#include "Event.h"
#include "NetPort.h"
#include "PortUrl.h"
#include "SerialPort.h"

namespace kiv::platform {

namespace {

// Never destroyed, so that ports may still be mapped and opened while the
// process ends.
std::mutex gPortMapGuard;
std::map<int, std::string>& PortMap() {
  static auto* map = new std::map<int, std::string>;
  return *map;
}

// The highest port number a "COMn" name may carry.
constexpr unsigned long kMaxComNumber = 1u << 20;

// The device path for a port name; 0 or the code of a name that names no port.
SystemError ResolvePath(const char* name, std::string* path) {
  if (!name) return EINVAL;
  if (!*name) return ENOENT;
  const bool comPrefix = std::strlen(name) > 3 && std::toupper(name[0]) == 'C' &&
                         std::toupper(name[1]) == 'O' && std::toupper(name[2]) == 'M';
  bool digits = comPrefix;
  for (const char* p = name + 3; digits && *p; ++p) digits = std::isdigit(*p) != 0;
  if (!digits) {
    *path = name;
    return 0;
  }
  if (std::strlen(name + 3) > 7) return ENOENT;
  const unsigned long number = std::strtoul(name + 3, nullptr, 10);
  if (number < 1 || number > kMaxComNumber) return ENOENT;
  const int portNumber = static_cast<int>(number - 1);
  {
    std::lock_guard<std::mutex> lock(gPortMapGuard);
    auto found = PortMap().find(portNumber);
    if (found != PortMap().end()) {
      *path = found->second;
      return 0;
    }
  }
  *path = "/dev/ttyS" + std::to_string(portNumber);
  return 0;
}

struct BaudEntry {
  speed_t code;
  uint32_t rate;
};

constexpr BaudEntry kBaudRates[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

bool SpeedCode(uint32_t rate, speed_t* code) {
  for (const BaudEntry& entry : kBaudRates) {
    if (entry.rate == rate) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

uint32_t SpeedRate(speed_t code) {
  for (const BaudEntry& entry : kBaudRates) {
    if (entry.code == code) return entry.rate;
  }
  return 0;
}

tcflag_t SizeFlag(uint8_t dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

uint8_t DataBits(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

LineSettings SettingsOf(const termios& t) {
  LineSettings s;
  s.baudRate = SpeedRate(cfgetospeed(&t));
  s.dataBits = DataBits(t.c_cflag);
  s.parity = !(t.c_cflag & PARENB)  ? Parity::kNone
             : (t.c_cflag & PARODD) ? Parity::kOdd
                                    : Parity::kEven;
  s.stopBits = (t.c_cflag & CSTOPB) ? StopBits::kTwo : StopBits::kOne;
  s.ctsOutputFlow = (t.c_cflag & CRTSCTS) != 0;
  return s;
}

int PollTimeout(const Deadline& deadline) {
  if (deadline.Infinite()) return -1;
  const uint32_t ms = deadline.RemainingMs();
  return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Pauses a moment when a descriptor reported ready but moved nothing, so that
// such a device cannot make the loop spin.
void Breathe(const Deadline& deadline) {
  int ms = PollTimeout(deadline);
  if (ms < 0 || ms > 5) ms = 5;
  if (ms > 0) ::poll(nullptr, 0, ms);
}

// How much sooner than its bytes' line time a read's sleep ends, at most.
constexpr uint64_t kReadSleepAllowanceNs = 50000;

// A sleep of milliseconds ends 20 to 100 us late on a virtual machine (the
// host has put the idle processor aside), a short one a few microseconds: a
// read's sleep longer than this sleeps to kShortSleepNs before its end first,
// then the rest.
constexpr uint64_t kShortSleepNs = 200000;

// Sleeps until t on the monotonic clock (steady_clock's on Linux).
void SleepUntil(Deadline::Clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Sleeps for ns nanoseconds, or until the deadline if that comes first;
// false when the deadline has passed already.
bool SleepNs(uint64_t ns, const Deadline& deadline) {
  const auto now = Deadline::Clock::now();
  if (!deadline.Infinite()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.End() - now);
    if (left.count() <= 0) return false;
    if (static_cast<uint64_t>(left.count()) < ns) ns = static_cast<uint64_t>(left.count());
  }
  const auto end = now + std::chrono::nanoseconds(ns);
  if (ns > 2 * kShortSleepNs) SleepUntil(end - std::chrono::nanoseconds(kShortSleepNs));
  SleepUntil(end);
  return true;
}

enum class Ready {
  kReady,    // the descriptor reported the events asked for (or a hang-up)
  kAgain,    // interrupted, or paused a moment: try the transfer again
  kTimeout,  // the total timeout has passed
  kFailed,   // the wait failed; the code is in *failure
};

// The wait of a read or write loop whose last call moved nothing: until the
// descriptor is ready or the deadline passes. A descriptor that was reported
// ready and still moved nothing gets a short pause instead, so that it cannot
// make the loop spin.
Ready WaitReady(int fd, short events, const Deadline& deadline, bool* announced, short* revents,
                SystemError* failure) {
  if (deadline.Expired()) return Ready::kTimeout;
  if (*announced) {
    *announced = false;
    Breathe(deadline);
    return Ready::kAgain;
  }
  pollfd p{fd, events, 0};
  const int r = ::poll(&p, 1, PollTimeout(deadline));
  if (r < 0) {
    if (errno == EINTR) return Ready::kAgain;
    *failure = errno;
    return Ready::kFailed;
  }
  if (r == 0) return Ready::kTimeout;
  if (p.revents & POLLNVAL) {
    *failure = EBADF;
    return Ready::kFailed;
  }
  *announced = true;
  *revents = p.revents;
  return Ready::kReady;
}

struct Outcome {
  bool issued = false;
  bool ok = false;
  uint32_t moved = 0;
  SystemError error = 0;
};

// The outcome of a network port's read or write, which completed already.
IoStart NetOutcome(bool ok, Outcome* out, Event* done, SystemError* error) {
  out->ok = ok;
  if (!ok) {
    if (error) *error = out->error;
    return IoStart::kFailed;
  }
  if (done) SetEvent(done);
  return IoStart::kCompleted;
}

}  // namespace

struct SerialPort::Impl {
  NetPort* net = nullptr;  // a network port: everything goes to it
  int fd = -1;
  bool tty = false;
  uint32_t readTotalMs = 0;
  uint32_t writeTotalMs = 0;
  Outcome read;
  Outcome write;
  // The tty's settings as last applied, so that the read's wake-up count can
  // be changed without reading them back.
  termios settings{};
  // Nanoseconds one character takes on the line (start, data, parity, stop):
  // to the nanosecond, so that the sleep for a frame's 250 characters does
  // not end a character and more before they are there (95 us for 95.486 at
  // 115200 baud did, and cost a wake-up per answer).
  uint64_t charNs = 11000000000u / 9600u;
  // Bytes were handed to the device since the output last drained: only then
  // has Flush anything to wait for.
  bool unflushed = false;

  void TakeSettings(const termios& t) {
    settings = t;
    const uint32_t rate = SpeedRate(cfgetospeed(&t));
    charNs = 11000000000u / (rate ? rate : 9600u);
  }

  // poll() reports a tty readable once VMIN bytes are there (VTIME 0): a read
  // that waits for n bytes sets it to n, so that it wakes once when the rest
  // of a frame has arrived instead of once per byte. Reads stay non-blocking
  // and take what is there, so a setting that cannot be made only costs
  // wake-ups.
  void WakeAfter(uint32_t bytes) {
    if (!tty) return;
    const cc_t count = static_cast<cc_t>(bytes < 1 ? 1 : (bytes > 255 ? 255 : bytes));
    if (settings.c_cc[VMIN] == count) return;
    termios t = settings;
    t.c_cc[VMIN] = count;
    if (::tcsetattr(fd, TCSANOW, &t) == 0 || errno == EINVAL) settings.c_cc[VMIN] = count;
  }
};

SerialPort::SerialPort(Impl* impl) : impl_(impl) {}

SerialPort::~SerialPort() {
  delete impl_->net;
  if (impl_->fd >= 0) {
    // Leave the device openable for the next user; the lock goes with the fd.
    if (impl_->tty) ::ioctl(impl_->fd, TIOCNXCL);
    ::close(impl_->fd);
  }
  delete impl_;
}

SerialPort* SerialPort::Open(const char* name, SystemError* error) {
  return Open(name, OpenOptions{}, error);
}

SerialPort* SerialPort::Open(const char* name, const OpenOptions& options, SystemError* error) {
  std::string path;
  SystemError code = 0;
  try {
    code = ResolvePath(name, &path);
  } catch (...) {
    code = ENOMEM;
  }
  if (code) {
    if (error) *error = code;
    return nullptr;
  }

  if (IsNetworkPath(path.c_str())) {
    NetPort* net = NetPort::Open(path.c_str(), options.connectTimeoutMs, options.cancel, &code);
    auto* impl = net ? new (std::nothrow) Impl : nullptr;
    SerialPort* port = impl ? new (std::nothrow) SerialPort(impl) : nullptr;
    if (!port) {
      delete impl;
      delete net;
      if (error) *error = net ? ENOMEM : code;
      return nullptr;
    }
    impl->net = net;
    return port;
  }

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  auto fail = [&](SystemError failure) -> SerialPort* {
    ::close(fd);
    if (error) *error = failure;
    return nullptr;
  };

  // The tty's exclusive mode keeps other users out, but not root; the advisory
  // lock refuses any second open made through this library.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail(errno == EWOULDBLOCK ? EBUSY : static_cast<SystemError>(errno));
  }
  const bool tty = ::isatty(fd) == 1;
  termios settingsRead{};
  if (tty) {
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
      const SystemError failure = errno;
      ::ioctl(fd, TIOCNXCL);
      return fail(failure);
    }
    // Raw bytes: no line editing, echo, signals, translation or software flow
    // control; reads return what is there and poll() does the waiting.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
      const SystemError failure = errno;
      ::ioctl(fd, TIOCNXCL);
      return fail(failure);
    }
    settingsRead = t;
  }

  auto* impl = new (std::nothrow) Impl;
  SerialPort* port = impl ? new (std::nothrow) SerialPort(impl) : nullptr;
  if (!port) {
    delete impl;
    if (tty) ::ioctl(fd, TIOCNXCL);
    return fail(ENOMEM);
  }
  impl->fd = fd;
  impl->tty = tty;
  if (tty) impl->TakeSettings(settingsRead);
  // Bytes a former user of the device left unread (the rest of an answer that
  // failed a job before the line was reset) are not for this user.
  if (tty) port->DiscardInput();
  return port;
}

SystemError SerialPort::GetSettings(LineSettings* settings) {
  if (impl_->net) return impl_->net->GetSettings(settings);
  if (impl_->fd < 0) return EBADF;
  if (!settings) return EINVAL;
  termios t{};
  if (::tcgetattr(impl_->fd, &t) != 0) return errno;
  *settings = SettingsOf(t);
  return 0;
}

SystemError SerialPort::ApplySettings(const LineSettings& settings) {
  if (impl_->net) return impl_->net->ApplySettings(settings);
  if (impl_->fd < 0) return EBADF;
  speed_t speed;
  if (!SpeedCode(settings.baudRate, &speed)) return EINVAL;
  if (settings.dataBits < 5 || settings.dataBits > 8) return EINVAL;
  if (settings.parity != Parity::kNone && settings.parity != Parity::kOdd &&
      settings.parity != Parity::kEven) {
    return EINVAL;
  }
  if (settings.stopBits != StopBits::kOne && settings.stopBits != StopBits::kTwo) return EINVAL;

  termios t{};
  if (::tcgetattr(impl_->fd, &t) != 0) return errno;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return errno;
  t.c_cflag = (t.c_cflag & ~CSIZE) | SizeFlag(settings.dataBits);
  t.c_cflag &= ~(PARENB | PARODD);
  if (settings.parity == Parity::kOdd) t.c_cflag |= PARENB | PARODD;
  if (settings.parity == Parity::kEven) t.c_cflag |= PARENB;
  if (settings.stopBits == StopBits::kTwo) {
    t.c_cflag |= CSTOPB;
  } else {
    t.c_cflag &= ~CSTOPB;
  }
  if (settings.ctsOutputFlow) {
    t.c_cflag |= CRTSCTS;
  } else {
    t.c_cflag &= ~CRTSCTS;
  }
  // tcsetattr succeeds when any part was taken; make sure the speed was. The
  // framing bits are left as the driver took them: a pseudo-terminal, which
  // has no line, always keeps 8 data bits without parity, and the C library
  // then reports EINVAL although the settings were applied.
  if (::tcsetattr(impl_->fd, TCSANOW, &t) != 0 && errno != EINVAL) return errno;
  termios check{};
  if (::tcgetattr(impl_->fd, &check) != 0) return errno;
  impl_->TakeSettings(check);
  return SpeedRate(cfgetospeed(&check)) == settings.baudRate ? 0 : EINVAL;
}

SystemError SerialPort::SetTimeouts(uint32_t readTotalMs, uint32_t writeTotalMs) {
  if (impl_->net) return impl_->net->SetTimeouts(readTotalMs, writeTotalMs);
  if (impl_->fd < 0) return EBADF;
  impl_->readTotalMs = readTotalMs;
  impl_->writeTotalMs = writeTotalMs;
  return 0;
}

SystemError SerialPort::Flush() {
  if (impl_->net) return 0;  // TCP hands the bytes on by itself
  if (impl_->fd < 0) return EBADF;
  if (!impl_->tty) return 0;
  // Nothing written since the output last drained: nothing to wait for, and
  // no system call for the flush before every read of a telegram.
  if (!impl_->unflushed) return 0;
  const uint64_t charNs = impl_->charNs;
  int queued = 0;
  if (::ioctl(impl_->fd, TIOCOUTQ, &queued) != 0) return errno;
  // Bounded, so that a peer that never takes the bytes (flow control held
  // off) cannot stall the caller: the time the queue needs on the line plus
  // the write timeout, or one second when writes have no limit.
  const uint64_t needMs = static_cast<uint64_t>(queued > 0 ? queued : 0) * charNs / 1000000u;
  const uint64_t boundMs = needMs + (impl_->writeTotalMs ? impl_->writeTotalMs : 1000u);
  const Deadline deadline(static_cast<uint32_t>(boundMs < kInfinite ? boundMs : kInfinite - 1));
  while (queued > 0) {
    if (deadline.Expired()) return ETIMEDOUT;
    uint64_t pauseMs = static_cast<uint64_t>(queued) * charNs / 1000000u;
    if (pauseMs < 1) pauseMs = 1;
    if (pauseMs > 50) pauseMs = 50;
    ::poll(nullptr, 0, static_cast<int>(pauseMs));
    if (::ioctl(impl_->fd, TIOCOUTQ, &queued) != 0) return errno;
  }
  // The driver's queue is empty; let it finish what the hardware holds.
  while (::tcdrain(impl_->fd) != 0) {
    if (errno != EINTR) return errno;
  }
  impl_->unflushed = false;
  return 0;
}

SystemError SerialPort::ClearError() {
  if (impl_->net) return impl_->net->ClearError();
  if (impl_->fd < 0) return EBADF;
  // A tty keeps no error state to clear; what remains is to tell whether the
  // device is still there.
  pollfd p{impl_->fd, 0, 0};
  if (::poll(&p, 1, 0) < 0) return errno;
  if (p.revents & POLLNVAL) return EBADF;
  if (p.revents & (POLLHUP | POLLERR)) return EIO;
  if (impl_->tty) {
    termios t{};
    if (::tcgetattr(impl_->fd, &t) != 0) return errno;
  }
  return 0;
}

bool SerialPort::TakeNewConnection() {
  return impl_->net != nullptr && impl_->net->TakeNewConnection();
}

SystemError SerialPort::DiscardInput() {
  if (impl_->net) return impl_->net->DiscardInput();
  if (impl_->fd < 0) return EBADF;
  if (!impl_->tty) return 0;
  return ::tcflush(impl_->fd, TCIFLUSH) == 0 ? 0 : errno;
}

IoStart SerialPort::StartRead(void* buffer, uint32_t length, Event* done, SystemError* error) {
  Outcome& out = impl_->read;
  out = Outcome{};
  out.issued = true;
  if (impl_->net)
    return NetOutcome(impl_->net->Read(buffer, length, &out.moved, &out.error), &out, done, error);
  SystemError failure = 0;
  if (impl_->fd < 0) failure = EBADF;
  if (!buffer && length) failure = EINVAL;

  // A total of 0 takes only what has already arrived.
  const Deadline deadline(impl_->readTotalMs);
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t got = 0;
  bool announced = false;  // poll() reported data for the next read
  bool hungUp = false;     // ... or that the other side has gone
  // Each wake-up reads what the caller still waits for in one call. The
  // several bytes of one read are the rest of a frame under way, and they come
  // at the line's rate at best: the read sleeps for the time all but the last
  // of them take on the line and then takes them, instead of being woken for
  // every byte (a tty wakes its poller per byte received, whatever VMIN says).
  // What is still missing after that (a peer that pauses between bursts, or
  // is slower than the line) is waited for in poll(), so that a pause costs
  // only its own length: the read never sleeps past bytes that have come.
  // Each read looks first: a peer faster than the line (a pseudo-terminal,
  // a station that answered while the master was busy) has its bytes taken at
  // once instead of after their line time.
  bool expectMore = length > 1;
  while (!failure && got < length) {
    const ssize_t n = ::read(impl_->fd, bytes + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      announced = false;
      if (got == length) break;
      expectMore = true;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = errno;
      break;
    } else if (hungUp) {
      // Whatever was still buffered has been read; the device is gone.
      failure = EIO;
      break;
    }
    if (expectMore && impl_->tty && length - got > 1) {
      expectMore = false;
      // The character under way when the read began has partly arrived, by
      // up to a character, and a long sleep ends some tens of microseconds
      // late: the sleep ends half a character (at most 50 us) before all but
      // the last byte can be there, so that the last one is awaited in poll(),
      // which wakes as it comes, and not slept past.
      const uint64_t charNs = impl_->charNs;
      const uint64_t allowanceNs = std::min<uint64_t>(charNs / 2, kReadSleepAllowanceNs);
      if (SleepNs(static_cast<uint64_t>(length - got - 1) * charNs - allowanceNs, deadline))
        continue;
    }
    if (!deadline.Expired()) impl_->WakeAfter(length - got);
    short revents = 0;
    const Ready ready = WaitReady(impl_->fd, POLLIN, deadline, &announced, &revents, &failure);
    if (ready == Ready::kAgain) continue;
    if (ready == Ready::kTimeout) {
      // Bytes that came, fewer than the wake-up count, are delivered too.
      ssize_t last = 0;
      do {
        last = ::read(impl_->fd, bytes + got, length - got);
      } while (last < 0 && errno == EINTR);
      if (last > 0) got += static_cast<uint32_t>(last);
      break;
    }
    if (ready != Ready::kReady) break;  // failed
    hungUp = (revents & (POLLHUP | POLLERR)) != 0;
  }

  // A device that went away (a hang-up, or EIO as the pseudo-terminal gives
  // then) never sends the rest: the read fails, so that it cannot pass for one
  // that ran out of time.
  const bool gone = failure == EIO;
  if (failure && (got == 0 || gone)) {
    out.error = failure;
    if (error) *error = failure;
    return IoStart::kFailed;
  }
  // Bytes that arrived before another failure are delivered; the failure shows
  // again on the next operation.
  out.ok = true;
  out.moved = got;
  if (done) SetEvent(done);
  return IoStart::kCompleted;
}

IoStart SerialPort::StartWrite(const void* buffer, uint32_t length, Event* done,
                               SystemError* error) {
  Outcome& out = impl_->write;
  out = Outcome{};
  out.issued = true;
  if (impl_->net)
    return NetOutcome(impl_->net->Write(buffer, length, &out.moved, &out.error), &out, done, error);
  SystemError failure = 0;
  if (impl_->fd < 0) failure = EBADF;
  if (!buffer && length) failure = EINVAL;

  // A total of 0 sets no limit.
  const Deadline deadline(impl_->writeTotalMs ? impl_->writeTotalMs : kInfinite);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  uint32_t sent = 0;
  bool announced = false;  // poll() reported room for the next write
  while (!failure && sent < length) {
    const ssize_t n = ::write(impl_->fd, bytes + sent, length - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      announced = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = errno;
      break;
    }
    short revents = 0;
    const Ready ready = WaitReady(impl_->fd, POLLOUT, deadline, &announced, &revents, &failure);
    if (ready == Ready::kAgain) continue;
    if (ready != Ready::kReady) break;  // total timeout, or failed
    if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLOUT)) {
      failure = EIO;
      break;
    }
  }

  if (sent > 0) impl_->unflushed = true;
  if (failure && sent == 0) {
    out.error = failure;
    if (error) *error = failure;
    return IoStart::kFailed;
  }
  out.ok = true;
  out.moved = sent;
  if (done) SetEvent(done);
  return IoStart::kCompleted;
}

bool SerialPort::ReadResult(uint32_t* moved, SystemError* error) {
  const Outcome& out = impl_->read;
  if (moved) *moved = out.ok ? out.moved : 0;
  if (!out.ok && error) *error = out.issued ? out.error : EINVAL;
  return out.ok;
}

bool SerialPort::WriteResult(uint32_t* moved, SystemError* error) {
  const Outcome& out = impl_->write;
  if (moved) *moved = out.ok ? out.moved : 0;
  if (!out.ok && error) *error = out.issued ? out.error : EINVAL;
  return out.ok;
}

bool IsPortMapped(int portNumber) {
  std::lock_guard<std::mutex> lock(gPortMapGuard);
  return PortMap().count(portNumber) != 0;
}

}  // namespace kiv::platform

extern "C" KIV_API void KivMapComPort(int portNumber, const char* devicePath) {
  using namespace kiv::platform;
  if (portNumber < 0) return;
  try {
    std::lock_guard<std::mutex> lock(gPortMapGuard);
    if (!devicePath || !*devicePath) {
      PortMap().erase(portNumber);
    } else {
      PortMap()[portNumber] = devicePath;
    }
  } catch (...) {
    // Out of memory: the mapping stays as it was.
  }
}
