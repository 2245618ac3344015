// Test access to CKivManager and the pieces its tests share: a pseudo-terminal
// for the line, a notice recorder and a manager with small timing values.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "JobList.h"
#include "JobRunner.h"
#include "KivManager.h"
#include "Notice.h"

struct KivManagerPrivate {
  static CJobRunner* Runner(CKivManager& m) { return m.runner_; }
  static CJobList* Todo(CKivManager& m) { return m.todoList_; }
  static CJobList* Done(CKivManager& m) { return m.doneList_; }
  static CMutex* TodoMutex(CKivManager& m) { return &m.todoMutex_; }
  static uint8_t DownloadType(CKivManager& m) { return m.downloadType_; }
  static bool Connected(CKivManager& m) { return m.connected_ != 0; }
  static uint32_t PackErrors(CKivManager& m, int result, JobData* data) {
    return m.PackErrors(result, data);
  }
  static int InitModem(CKivManager& m) { return m.InitModemConnection(); }
  static int CloseModem(CKivManager& m) { return m.CloseModemConnection(); }
};

namespace kivtest {

// The master side of a pseudo-terminal; the manager opens the slave.
class Pty {
 public:
  Pty() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) return;
    if (const char* name = ::ptsname(fd_)) slave_ = name;
  }
  ~Pty() {
    if (fd_ >= 0) ::close(fd_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return fd_ >= 0 && !slave_.empty(); }
  int Fd() const { return fd_; }
  const std::string& Slave() const { return slave_; }

  termios Settings() const {
    termios t{};
    ::tcgetattr(fd_, &t);
    return t;
  }

  void Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads until text ends with `until` or timeoutMs passed.
  std::string ReadUntil(const std::string& until, int timeoutMs) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.size() < until.size() ||
           text.compare(text.size() - until.size(), until.size(), until) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char c;
      if (::read(fd_, &c, 1) == 1) text.push_back(c);
    }
    return text;
  }

 private:
  int fd_ = -1;
  std::string slave_;
};

// Records the notices shown while it lives.
class NoticeRecorder {
 public:
  NoticeRecorder() { KivSetNoticeHandler(&NoticeRecorder::Handle, this); }
  ~NoticeRecorder() { KivSetNoticeHandler(nullptr, nullptr); }
  NoticeRecorder(const NoticeRecorder&) = delete;
  NoticeRecorder& operator=(const NoticeRecorder&) = delete;

  std::vector<std::pair<std::string, std::string>> Notices() const {
    std::lock_guard<std::mutex> lock(guard_);
    return notices_;
  }

 private:
  static void Handle(void* context, const char* caption, const char* text) {
    auto* self = static_cast<NoticeRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->guard_);
    self->notices_.emplace_back(caption, text);
  }
  mutable std::mutex guard_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

// Small timing values, so that idle passes and lock waits stay short.
inline void UseFastTiming(CKivManager& manager) {
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  config->timing->idleSleep = 5;
  config->timing->lockTimeout = 200;
}

// Maps COM<port+1> to the pty and selects it, without parity: a
// pseudo-terminal has none, and asking for it again at an unchanged speed is
// refused by the C library's check of the applied settings.
inline void UsePty(CKivManager& manager, int port, const Pty& pty) {
  KivMapComPort(port, pty.Slave().c_str());
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  config->comConfig->portNumber = port;
  config->comConfig->parityIndex = 0;
}

}  // namespace kivtest
