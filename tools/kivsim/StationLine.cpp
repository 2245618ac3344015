// The station's line: the pseudo-terminal or device, and the serving thread that
// reads it and writes the answers at the line's pace.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "StationImpl.h"

namespace kivsim {

namespace {

void MakeRaw(int fd, uint32_t baud) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (baud != 0) {
    speed_t s = B9600;
    switch (baud) {
      case 1200: s = B1200; break;
      case 2400: s = B2400; break;
      case 4800: s = B4800; break;
      case 19200: s = B19200; break;
      case 38400: s = B38400; break;
      case 57600: s = B57600; break;
      case 115200: s = B115200; break;
      default: break;
    }
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
  }
  tcsetattr(fd, TCSANOW, &t);
}

// The wait until t for ppoll(), to the nanosecond; null (no limit) without t.
const timespec* PollTimeout(Clock::time_point now, std::optional<Clock::time_point> t,
                            timespec& ts) {
  if (!t) return nullptr;
  const int64_t ns =
      *t <= now ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(*t - now).count();
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return &ts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Serving thread

Station::Impl::Impl(Options o) : opts(std::move(o)), exchangeAddress(opts.address) {
  if (pipe(wake) == 0) {
    for (int w : wake) fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK);
    for (int w : wake) fcntl(w, F_SETFD, FD_CLOEXEC);
  }
}

void Station::Impl::CloseFds() {
  if (fd >= 0) close(fd);
  if (slaveFd >= 0) close(slaveFd);
  fd = slaveFd = -1;
}

bool Station::Impl::SleepUntil(Clock::time_point t) {
  for (;;) {
    if (stopRequested.load()) return false;
    const auto now = Clock::now();
    if (now >= t) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{wake[0], POLLIN, 0};
    ppoll(&p, 1, &ts, nullptr);
    if (p.revents & POLLIN) return !stopRequested.load();
  }
}

void Station::Impl::WriteOut(const OutItem& item) {
  if (fd < 0) return;
  const size_t limit = std::min(item.closeAfter, item.bytes.size());
  const double charMs = item.charMs;
  // The line carries one character at a time: an item starts once the one
  // before it has ended.
  const auto start = std::max(item.from, lineFreeAt);
  // A bursty line (a USB adapter) hands the bytes over burstBytes at a time,
  // with a pause after each burst.
  const size_t burst = item.burstBytes;
  const auto pausesBefore = [&](size_t byte) {  // pause time before byte (0-based)
    return burst == 0 ? std::chrono::nanoseconds(0)
                      : std::chrono::nanoseconds(static_cast<int64_t>(
                            item.burstPauseMs * 1e6 * static_cast<double>(byte / burst)));
  };
  size_t done = 0;
  while (done < limit && fd >= 0) {
    size_t chunk = limit - done;
    if (charMs > 0) {
      // One character at a time, each when its stop bit would have ended on
      // the line: the master never sees a byte earlier than a real line gives it.
      chunk = 1;
      const auto due = start + pausesBefore(done) +
                       std::chrono::nanoseconds(
                           static_cast<int64_t>(charMs * 1e6 * static_cast<double>(done + 1)));
      if (!SleepUntil(due)) return;
    } else if (burst > 0) {
      chunk = std::min(chunk, burst - done % burst);
      if (done % burst == 0 && done > 0 && !SleepUntil(start + pausesBefore(done))) return;
    }
    const ssize_t w = write(fd, item.bytes.data() + done, chunk);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
      poll(p, 2, 100);
      if (stopRequested.load()) return;
      continue;
    }
    break;  // the line is gone
  }
  double lateMs = -1;
  if (charMs > 0) {
    lineFreeAt =
        start + pausesBefore(done > 0 ? done - 1 : 0) +
        std::chrono::nanoseconds(static_cast<int64_t>(charMs * 1e6 * static_cast<double>(done)));
    lateMs =
        std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - lineFreeAt).count());
  }
  std::unique_lock<std::mutex> lk(mu);
  if (lateMs >= 0 && done > 0) {
    latenessMs += lateMs;
    ++pacedFrames;
  }
  if (done > 0)
    LogFrame(false, Bytes(item.bytes.begin(), item.bytes.begin() + static_cast<long>(done)));
  if (item.closeAfter != SIZE_MAX) {
    CloseFds();
    lineClosed = true;
    Changed();
  }
}

void Station::Impl::HandOverEvents(std::unique_lock<std::mutex>& lk) {
  if (pendingFrameEvents.empty() && pendingViolationEvents.empty()) return;
  auto frames = std::move(pendingFrameEvents);
  auto viols = std::move(pendingViolationEvents);
  pendingFrameEvents.clear();
  pendingViolationEvents.clear();
  auto fh = frameHandler;
  auto vh = violationHandler;
  lk.unlock();
  if (fh)
    for (const auto& f : frames) fh(f);
  if (vh)
    for (const auto& v : viols) vh(v);
  lk.lock();
}

void Station::Impl::Run() {
  // Wake-ups to the microsecond: the default timer slack of 50 us would be the
  // simulator's own error in every paced character.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> lk(mu);
  while (!stopRequested.load()) {
    while (!out.empty() && !stopRequested.load()) {
      OutItem item = std::move(out.front());
      out.pop_front();
      if (item.close) {
        CloseFds();
        lineClosed = true;
        Changed();
        continue;
      }
      lk.unlock();
      WriteOut(item);
      lk.lock();
    }
    HandOverEvents(lk);
    if (stopRequested.load()) break;
    if (!out.empty()) continue;
    const auto deadline = NextDeadline();
    const int lineFd = fd;
    lk.unlock();
    pollfd p[2] = {{wake[0], POLLIN, 0}, {lineFd, POLLIN, 0}};
    const int nfds = lineFd >= 0 ? 2 : 1;
    timespec ts{};
    const int r =
        ppoll(p, static_cast<nfds_t>(nfds), PollTimeout(Clock::now(), deadline, ts), nullptr);
    if (r < 0 && errno != EINTR) {
      lk.lock();
      break;
    }
    if (p[0].revents & POLLIN) {
      char buf[64];
      while (read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    Bytes incoming;
    bool lineGone = false;
    if (nfds == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      uint8_t buf[512];
      for (;;) {
        const ssize_t got = read(lineFd, buf, sizeof buf);
        if (got > 0) {
          incoming.insert(incoming.end(), buf, buf + got);
          if (static_cast<size_t>(got) < sizeof buf) break;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        lineGone = incoming.empty();  // EOF or EIO: nobody on the other side any more
        break;
      }
    }
    lk.lock();
    const auto now = Clock::now();
    if (!incoming.empty()) {
      if (rx.empty()) rxStart = now;
      rx.insert(rx.end(), incoming.begin(), incoming.end());
      ProcessRx(lk, now);
    }
    if (lineGone && fd == lineFd) {
      CloseFds();
      lineClosed = true;
      Changed();
    }
    OnTimers(lk, Clock::now());
  }
  HandOverEvents(lk);
}

// ---------------------------------------------------------------------------
// Station

Station::Station(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Station::~Station() {
  Stop();
  impl_->CloseFds();
  for (int w : impl_->wake) {
    if (w >= 0) close(w);
  }
}

std::string Station::OpenPty() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->fd >= 0) return impl_->path;
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return {};
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return {};
  }
  // Holding the slave open keeps the pair alive while the master closes and
  // reopens its side, and lets the station set raw mode before anyone opens it.
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return {};
  }
  MakeRaw(s, 0);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  impl_->fd = m;
  impl_->slaveFd = s;
  impl_->path = name;
  impl_->lineClosed = false;
  return impl_->path;
}

bool Station::OpenDevice(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->fd >= 0) return false;
  const int d = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (d < 0) return false;
  MakeRaw(d, impl_->opts.deviceBaud);
  impl_->deviceBaud = impl_->opts.deviceBaud;
  impl_->fd = d;
  impl_->path = path;
  impl_->lineClosed = false;
  return true;
}

std::string Station::Path() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->path;
}

void Station::Start() {
  if (impl_->running.exchange(true)) return;
  impl_->stopRequested = false;
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void Station::Stop() {
  if (!impl_->running.load()) return;
  impl_->stopRequested = true;
  const char c = 1;
  [[maybe_unused]] const ssize_t w = write(impl_->wake[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
}

void Station::Inject(const Bytes& bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->Send(bytes);
  const char c = 1;
  [[maybe_unused]] const ssize_t w = write(impl_->wake[1], &c, 1);
}

void Station::CloseLine() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (!impl_->running.load()) {
    impl_->CloseFds();
    impl_->lineClosed = true;
    impl_->Changed();
    return;
  }
  OutItem item;
  item.close = true;
  impl_->out.push_back(item);
  const char c = 1;
  [[maybe_unused]] const ssize_t w = write(impl_->wake[1], &c, 1);
}

}  // namespace kivsim
