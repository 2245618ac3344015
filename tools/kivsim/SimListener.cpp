/*
 * Bridges one TCP connection at a time to a device, byte for byte in both directions. Listen binds
 * the socket and learns its port, Start opens the device and launches the thread, and Run serves
 * both sides from one poll loop. Run sleeps without a timeout, so the other threads set an atomic
 * flag and, where it must act at once, wake it through a pipe. The client descriptor is local to
 * Run, so no other thread can close it.
 */
#include "SimListener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivsim {

namespace {

// Writes all of bytes to a non-blocking descriptor, waiting for room at most
// a second in all; false when it cannot.
bool WriteAll(int fd, const uint8_t* bytes, size_t length, bool socket) {
  size_t done = 0;
  // 100 waits of up to 10 ms make the second. Progress and interrupted calls do not count as
  // waits.
  for (int waits = 0; done < length && waits < 100;) {
    // Without MSG_NOSIGNAL a send to a peer that has gone could raise SIGPIPE and end the process.
    const ssize_t n = socket ? ::send(fd, bytes + done, length - done, MSG_NOSIGNAL)
                             : ::write(fd, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
    ++waits;
  }
  return done == length;
}

}  // namespace

SimListener::SimListener() {
  // Both ends are non-blocking, so that Run can empty the pipe without hanging and Wake cannot
  // block on a full one. On failure the -1 makes Start refuse.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SimListener::~SimListener() {
  // The thread must have ended before the descriptors it polls are closed.
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (lineFd_ >= 0) ::close(lineFd_);
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
}

bool SimListener::Listen(const std::string& hostPort, std::string* error) {
  std::string host, service;
  if (!hostPort.empty() && hostPort[0] == '[') {
    // "[::1]:4000" splits into "::1" and "4000"; without brackets the last colon divides host and
    // port.
    const size_t close = hostPort.find("]:");
    if (close != std::string::npos) {
      host = hostPort.substr(1, close - 1);
      service = hostPort.substr(close + 2);
    }
  } else {
    const size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
      host = hostPort.substr(0, colon);
      service = hostPort.substr(colon + 1);
    }
  }
  if (host.empty() || service.empty()) {
    *error = "--listen wants HOST:PORT, got " + hostPort;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot listen on " + hostPort + ": " + ::gai_strerror(rc);
    return false;
  }
  int failure = EADDRNOTAVAIL;
  // Stops at the first address that can be bound; if none can, failure holds the error of the last
  // one tried.
  for (addrinfo* a = list; a && listenFd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
      failure = errno;
      ::close(fd);
      continue;
    }
    // With port 0 the system picks the port, so the real number is read back from the socket.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenFd_ = fd;
  }
  ::freeaddrinfo(list);
  if (listenFd_ < 0) {
    *error = "cannot listen on " + hostPort + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

bool SimListener::Start(const std::string& path, std::string* error) {
  // A thread that is still joinable must not be assigned over, since std::thread would then
  // terminate the program.
  if (listenFd_ < 0 || wake_[0] < 0 || thread_.joinable()) {
    *error = "the listener is not ready";
    return false;
  }
  // O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK is what WriteAll
  // expects.
  lineFd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (lineFd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void SimListener::Stop() {
  if (!thread_.joinable()) return;
  // The flag is set before the wake, so Run finds it when it leaves poll. After the join the
  // thread is no longer joinable, and a second call returns early.
  stop_ = true;
  Wake();
  thread_.join();
}

void SimListener::DropClient() {
  drop_ = true;
  Wake();
}

void SimListener::DropAfterNextBytes() {
  // Needs no wake: Run looks at the flag when the master's next bytes have arrived.
  dropAfterBytes_ = true;
}

void SimListener::Wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

void SimListener::Run() {
  int client = -1;
  auto closeClient = [&] {
    if (client >= 0) ::close(client);
    client = -1;
  };
  uint8_t buffer[4096];
  bool lineGone = false;
  while (!stop_.load()) {
    // poll skips entries with a negative descriptor, which takes out a closed line and an absent
    // client.
    pollfd p[4] = {{wake_[0], POLLIN, 0},
                   {lineGone ? -1 : lineFd_, POLLIN, 0},
                   {client, POLLIN, 0},
                   {listenFd_, POLLIN, 0}};
    if (::poll(p, 4, -1) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      while (::read(wake_[0], buffer, sizeof buffer) > 0) {
      }
    }
    // exchange clears the request even when nobody is connected, so an old one does not hit the
    // next master.
    if (drop_.exchange(false)) closeClient();
    // The station's answers go to the master being served, or nowhere.
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(lineFd_, buffer, sizeof buffer);
      if (n > 0 && client >= 0 && !WriteAll(client, buffer, static_cast<size_t>(n), true)) {
        closeClient();
      }
      // The station closed its line (a fault): its master loses the
      // connection, later ones are served by nobody.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        lineGone = true;
        closeClient();
      }
    }
    if (client >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) {
        // The flag is consumed only after the bytes have been written to the line, and it closes
        // one connection.
        if (!WriteAll(lineFd_, buffer, static_cast<size_t>(n), false) ||
            dropAfterBytes_.exchange(false)) {
          closeClient();
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeClient();
      }
    }
    if (p[3].revents & POLLIN) {
      // A second master is accepted too, because a connection left waiting would keep poll
      // returning at once.
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0 && client >= 0) {
        ::close(fd);  // one master at a time
      } else if (fd >= 0) {
        // Small frames should go out at once instead of being gathered by Nagle's algorithm.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // What a former master left on the line is not for this one.
        ::tcflush(lineFd_, TCIOFLUSH);
        client = fd;
        ++accepted_;
      }
    }
  }
  closeClient();
}

}  // namespace kivsim
