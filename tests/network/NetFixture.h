// Pieces of the network-port tests, all on the loopback interface: a station
// on its pseudo-terminal served by kivsim's listener (or by ser2net), a
// manager whose port number is mapped to the tcp:// or rfc2217:// path, a
// listener that never accepts, a proxy that delays each direction, and
// ser2net itself (Ser2netProcess.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KivManager.h"
#include "Ser2netProcess.h"
#include "SimLine.h"
#include "SimListener.h"

namespace nettest {

using Clock = std::chrono::steady_clock;
using kivtest::Ser2net;

inline int Elapsed(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A listening loopback socket on a free port (backlog as given).
inline int ListenLoopback(uint16_t* port, int backlog = 4) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nobody listens on (bound a moment, then released).
inline uint16_t FreePort() {
  uint16_t port = 0;
  const int fd = ListenLoopback(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

inline int ConnectLoopback(uint16_t port, bool nonBlocking = false) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && !(nonBlocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a port accepts connections, tried every 20 ms for up to timeoutMs.
inline bool WaitForListener(uint16_t port, int timeoutMs) {
  const auto start = Clock::now();
  while (Elapsed(start) < timeoutMs) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::poll(nullptr, 0, 20);
  }
  return false;
}

// Records the library's notices (the text of a failed open).
class Notices {
 public:
  Notices() { KivSetNoticeHandler(&Notices::Handle, this); }
  ~Notices() { KivSetNoticeHandler(nullptr, nullptr); }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(guard_);
    return texts_;
  }

 private:
  static void Handle(void* context, const char*, const char* text) {
    auto* self = static_cast<Notices*>(context);
    std::lock_guard<std::mutex> lock(self->guard_);
    self->texts_.emplace_back(text);
  }
  mutable std::mutex guard_;
  std::vector<std::string> texts_;
};

// A manager on a simulated station whose line is reached over the network:
// the station plays on a pseudo-terminal, something serves that on a TCP
// port, the manager's port number is mapped to the path given.
class NetManager {
 public:
  NetManager() {
    kivtest::LineOptions options;
    options.openPort = false;
    line_ = std::make_unique<kivtest::SimLine>(options);
    manager_.GetPointerToConfigData(&config_);
    kivtest::UseFastTiming(*config_);
    config_->comConfig->portNumber = line_->portNumber();
    config_->comConfig->parityIndex = 0;
  }
  ~NetManager() { manager_.EndConnection(); }

  // kivsim's own listener on a free loopback port; its tcp:// path.
  std::string ServeWithListener() {
    std::string error;
    if (!listener_.Listen("127.0.0.1:0", &error) || !listener_.Start(line_->path(), &error)) {
      ADD_FAILURE() << error;
      return {};
    }
    const std::string path = "tcp://127.0.0.1:" + std::to_string(listener_.Port());
    MapTo(path);
    return path;
  }
  void MapTo(const std::string& path) { KivMapComPort(line_->portNumber(), path.c_str()); }

  kivtest::SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }
  kivsim::SimListener& listener() { return listener_; }
  CKivManager& manager() { return manager_; }
  ConfigData* config() { return config_; }

 private:
  std::unique_ptr<kivtest::SimLine> line_;
  kivsim::SimListener listener_;
  CKivManager manager_;
  ConfigData* config_ = nullptr;
};

// Forwards one connection at a time from a loopback port to another, each
// byte delayed by delayMs in each direction (a round trip of 2 * delayMs);
// the greeting, when given, goes to the master as soon as it has connected.
class DelayProxy {
 public:
  DelayProxy(uint16_t upstream, int delayMs, std::vector<uint8_t> greeting = {})
      : upstream_(upstream), delayMs_(delayMs), greeting_(std::move(greeting)) {
    listenFd_ = ListenLoopback(&port_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayProxy() {
    stop_ = true;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listenFd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };

  void Run() {
    int down = -1, up = -1;  // the master's side, the server's side
    std::deque<Chunk> toUp, toDown;
    auto closeBoth = [&] {
      if (down >= 0) ::close(down);
      if (up >= 0) ::close(up);
      down = up = -1;
      toUp.clear();
      toDown.clear();
    };
    while (!stop_.load()) {
      int timeout = -1;
      for (auto* q : {&toUp, &toDown}) {
        if (q->empty()) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(q->front().due - Clock::now())
                .count() +
            1;
        const int ms = left < 0 ? 0 : static_cast<int>(left);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      pollfd p[4] = {
          {wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {down, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 4, timeout) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (down >= 0) closeBoth();
        down = fd;
        up = ConnectLoopback(upstream_);
        if (up < 0) closeBoth();
        if (down >= 0 && !greeting_.empty())
          ::send(down, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        // This round's events were the old connection's, whose descriptors
        // the new one may now reuse: read them next round.
        continue;
      }
      const auto now = Clock::now();
      for (int side = 2; side <= 3; ++side) {
        if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR)) || down < 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(p[side].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closeBoth();
          break;
        }
        (side == 2 ? toUp : toDown)
            .push_back({now + std::chrono::milliseconds(delayMs_),
                        std::vector<uint8_t>(buffer, buffer + n)});
      }
      for (auto* q : {&toUp, &toDown}) {
        while (!q->empty() && q->front().due <= Clock::now()) {
          const int to = q == &toUp ? up : down;
          if (to >= 0) ::send(to, q->front().bytes.data(), q->front().bytes.size(), MSG_NOSIGNAL);
          q->pop_front();
        }
      }
    }
    closeBoth();
  }

  uint16_t upstream_;
  int delayMs_;
  std::vector<uint8_t> greeting_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nettest
