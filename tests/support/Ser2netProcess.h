// ser2net, the device server, for the network tests and the benchmarks: a
// configuration written to a scratch folder, one connection from a free
// loopback port to a device, started in the foreground and stopped by its
// process id. Needs no test framework.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace kivtest {

// A loopback port nobody listens on (bound a moment, then released).
inline uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Whether a loopback port is in the LISTEN state, from /proc/net/tcp: a
// check that does not connect (a connection to ser2net opens its device).
inline bool IsListening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  while (std::getline(table, line)) {
    if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// ser2net in the foreground with a configuration written by the caller: one
// connection from a free loopback port to the device, raw or Telnet with
// the COM-PORT-OPTION (or plain Telnet, which refuses it).
class Ser2net {
 public:
  enum class Accepter { kRaw, kRfc2217, kTelnetOnly };

  Ser2net(const std::string& device, Accepter accepter) {
    port_ = FreeLoopbackPort();
    char dir[] = "/tmp/kiv-ser2net-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    const std::string kind = accepter == Accepter::kRaw       ? "tcp(nodelay)"
                             : accepter == Accepter::kRfc2217 ? "telnet(rfc2217),tcp(nodelay)"
                                                              : "telnet,tcp(nodelay)";
    {
      std::ofstream config(dir_ + "/ser2net.yaml");
      config << "connection: &line\n"
             << "  accepter: " << kind << ",127.0.0.1," << port_ << "\n"
             << "  connector: serialdev," << device
             << ",115200n81,local\n"
             // Bytes go out as they come: no wait for more to gather.
             << "  options:\n"
             << "    chardelay: false\n";
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string config = dir_ + "/ser2net.yaml";
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execlp("ser2net", "ser2net", "-n", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 5 s for it to listen, looked at every 10 ms.
    for (int i = 0; pid_ > 0 && i < 500 && !ready_; ++i) {
      ready_ = IsListening(port_);
      if (!ready_) ::poll(nullptr, 0, 10);
    }
  }
  ~Ser2net() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Bounded: a ser2net that does not end on SIGTERM is killed.
      int status = 0;
      const auto start = std::chrono::steady_clock::now();
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::poll(nullptr, 0, 10);
      }
    }
    if (!dir_.empty()) {
      std::remove((dir_ + "/ser2net.yaml").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
  bool ready_ = false;
};

}  // namespace kivtest
