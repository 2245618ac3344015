// A scripted modem on the master side of a pseudo-terminal: it records every
// byte the library writes and answers the n-th command line ('\r'-terminated)
// with the n-th reply of its script. The tests of the dialogue use it to see
// the exact bytes on the line and to give answers no real modem would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modemtest {

struct Reply {
  std::vector<std::string> chunks;  // written one after another
  int pauseMs = 20;                 // between two chunks
  bool repeat = false;              // start over after the last chunk, until stopped
  bool closeLine = false;           // then close the line: the library's side hangs up
};

class ScriptedModem {
 public:
  explicit ScriptedModem(std::vector<Reply> script) : script_(std::move(script)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slavePath_ = name;
    // Held open so that the line stays up while the library closes and
    // reopens its port; raw, so that nothing is echoed or translated.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) return;
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    if (::pipe(wake_) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }

  ~ScriptedModem() {
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {master_, slave_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  ScriptedModem(const ScriptedModem&) = delete;
  ScriptedModem& operator=(const ScriptedModem&) = delete;

  bool Ok() const { return thread_.joinable(); }
  const std::string& SlavePath() const { return slavePath_; }

  // Every byte the library wrote so far.
  std::string Received() const {
    std::lock_guard<std::mutex> lock(guard_);
    return received_;
  }
  // Number of command lines received so far.
  size_t Commands() const {
    std::lock_guard<std::mutex> lock(guard_);
    return commands_;
  }
  bool WaitForCommands(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(guard_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return commands_ >= count; });
  }
  // A deaf modem takes nothing from the line: what the library writes stays
  // queued, and once the queues are full (FillLine) its writes cannot end.
  void SetDeaf(bool deaf) {
    deaf_ = deaf;
    (void)!::write(wake_[1], "d", 1);
  }
  // Fills the queues towards the modem, so that the next write of the
  // library waits for room. Call with the modem deaf.
  void FillLine() {
    // Blocks first, then single bytes into what room a block no longer finds.
    // The kernel may still move queued bytes on and make room: full means no
    // room for a while.
    const std::string block(512, 'F');
    do {
      for (size_t size : {block.size(), size_t{1}}) {
        while (::write(slave_, block.data(), size) > 0) {
        }
      }
      pollfd p{slave_, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) return;
    } while (true);
  }

  // Writes text to the library at once, unasked: what an earlier call left on
  // the line.
  void Say(const std::string& text) { Write(text); }

  // Waits until the modem has written count bytes to the library.
  bool WaitForSent(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(guard_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return sent_ >= count; });
  }

 private:
  void Serve() {
    std::string line;
    while (!stop_) {
      pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
      if (::poll(p, deaf_ ? 1 : 2, -1) < 0) continue;
      if (p[0].revents != 0) {
        char wake;
        (void)!::read(wake_[0], &wake, 1);
        continue;
      }
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        return;  // the line is gone
      }
      size_t replyIndex = SIZE_MAX;
      {
        std::lock_guard<std::mutex> lock(guard_);
        for (ssize_t i = 0; i < n; ++i) {
          received_.push_back(buffer[i]);
          if (buffer[i] != '\r') continue;
          replyIndex = commands_++;
        }
      }
      changed_.notify_all();
      if (replyIndex >= script_.size()) continue;
      Answer(script_[replyIndex]);
      if (script_[replyIndex].closeLine) {
        // Both ends of the line go, so that the library's side sees the hang-up.
        for (int* fd : {&master_, &slave_}) {
          ::close(*fd);
          *fd = -1;
        }
        return;
      }
    }
  }

  void Answer(const Reply& reply) {
    do {
      for (size_t i = 0; i < reply.chunks.size() && !stop_; ++i) {
        if (i > 0 || reply.repeat) Pause(reply.pauseMs);
        Write(reply.chunks[i]);
      }
    } while (reply.repeat && !stop_);
  }

  void Pause(int ms) {
    pollfd p{wake_[0], POLLIN, 0};
    ::poll(&p, 1, ms);
  }

  void Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size() && !stop_) {
      const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        {
          std::lock_guard<std::mutex> lock(guard_);
          sent_ += static_cast<size_t>(n);
        }
        changed_.notify_all();
        continue;
      }
      if (n < 0 && errno != EAGAIN) return;
      pollfd p[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, 100);
    }
  }

  std::vector<Reply> script_;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string slavePath_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> deaf_{false};
  mutable std::mutex guard_;
  mutable std::condition_variable changed_;
  std::string received_;
  size_t commands_ = 0;
  size_t sent_ = 0;
};

}  // namespace modemtest
