// A line that loses short acknowledgements: it stands between the simulated
// station's pseudo-terminal and a new one that the library opens, passes every
// byte on, and drops the station's 0xE5 whose numbers it was given. The station
// takes such a request as acknowledged; the master never sees the 0xE5.
//
//   kivtest::SimLine line(options);            // openPort = false
//   AckLosingLine lossy(line.path(), line.portNumber(), {3});
//   ASSERT_TRUE(lossy.Ready());
//   ... open the port or the manager on line.portNumber() ...
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "PtyPair.h"
#include "SerialPort.h"

namespace transfertest {

class AckLosingLine {
 public:
  AckLosingLine(const std::string& stationPath, int portNumber, std::set<int> lose)
      : lose_(std::move(lose)), portNumber_(portNumber) {
    station_ = ::open(stationPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (station_ < 0 || !master_.Ok() || ::pipe(wake_) != 0) return;
    termios t{};
    ::tcgetattr(station_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(station_, TCSANOW, &t);
    // Held open so that the master side never hangs up while the library
    // closes and reopens its port.
    holder_ = ::open(master_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (holder_ < 0) return;
    ::tcgetattr(holder_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(holder_, TCSANOW, &t);
    KivMapComPort(portNumber_, master_.SlavePath().c_str());
    thread_ = std::thread([this] { Run(); });
  }

  ~AckLosingLine() {
    if (thread_.joinable()) {
      const char stop = 1;
      (void)!::write(wake_[1], &stop, 1);
      thread_.join();
    }
    for (int fd : {station_, holder_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  AckLosingLine(const AckLosingLine&) = delete;
  AckLosingLine& operator=(const AckLosingLine&) = delete;

  bool Ready() const { return thread_.joinable(); }
  int Lost() const { return lost_.load(); }

 private:
  void Run() {
    for (;;) {
      pollfd fds[3] = {{station_, POLLIN, 0}, {master_.Master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      uint8_t buffer[512];
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(master_.Master(), buffer, sizeof buffer);
        if (n > 0) WriteAll(station_, buffer, static_cast<size_t>(n));
      }
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(station_, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i)
          if (PassOn(buffer[i])) WriteAll(master_.Master(), &buffer[i], 1);
      }
    }
  }

  // Follows the station's frames byte by byte; false for a 0xE5 to lose.
  bool PassOn(uint8_t b) {
    if (frameLeft_ > 0) {
      if (sd2Header_ > 0 && --sd2Header_ == 2) frameLeft_ = b + 5u;  // LE: LE, 0x68, body, FCS, end
      --frameLeft_;
      return true;
    }
    if (b == 0x68) {
      sd2Header_ = 3;
      frameLeft_ = 3;
    } else if (b == 0x10) {
      frameLeft_ = 5;
    } else if (b == 0xE5 && lose_.count(++acks_) != 0) {
      ++lost_;
      return false;
    }
    return true;
  }

  static void WriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
      const ssize_t n = ::write(fd, bytes, count);
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) return;
      bytes += n;
      count -= static_cast<size_t>(n);
    }
  }

  std::set<int> lose_;
  int portNumber_;
  PtyPair master_;
  int station_ = -1;
  int holder_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> lost_{0};
  // Frame tracking, on the relay's thread only.
  int acks_ = 0;
  uint32_t frameLeft_ = 0;
  int sd2Header_ = 0;
};

}  // namespace transfertest
