/*
 * Turns SIGTERM, SIGINT and SIGHUP into return values of a timed wait instead of running handlers,
 * and checks files and standard error for the gateway. Blocking and waiting share the set built by
 * Handled. The blocking has to come first, before other threads start, or a signal could take its
 * default action and end the process. The file checks report a failure as false with a text in
 * *error.
 */
#include "GatewaySystem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kivgw {

namespace {
sigset_t Handled() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockSignals() {
  const sigset_t set = Handled();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SignalEvent WaitForSignal(std::chrono::milliseconds timeout) {
  const sigset_t set = Handled();
  timespec ts;
  // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec has to stay below one second.
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
  const int sig = sigtimedwait(&set, nullptr, &ts);
  if (sig == SIGHUP) return SignalEvent::kReload;
  if (sig == SIGTERM || sig == SIGINT) return SignalEvent::kStop;
  // A timeout or an interrupted wait gives -1, which matches no signal.
  return SignalEvent::kNone;
}

bool ReadCredentials(const std::string& path, std::string* user, std::string* password,
                     std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "credentials file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Asking the open descriptor, not the path, checks the very file that is read below, even if the
  // path is replaced meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "credentials file " + path + ": not a regular file";
    return false;
  }
  // 0640 passes; 0644 is refused for the read bit of others, 0660 for the write bit of the group.
  if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "credentials file " + path + " has mode " + mode +
             ": others may read or change it (chmod 600 or 640)";
    return false;
  }
  std::string text;
  char buffer[512];
  for (int i = 0; i < 64; ++i) {  // at most 32 KiB
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  std::memset(buffer, 0, sizeof buffer);
  // Without a newline the whole text becomes the user name and the password is empty, which is
  // accepted.
  const size_t first = text.find('\n');
  *user = text.substr(0, first);
  *password = first == std::string::npos ? "" : text.substr(first + 1);
  const size_t second = password->find('\n');
  if (second != std::string::npos) password->resize(second);
  // Lines that end in CR LF leave a '\r' behind, which would otherwise count as part of the name
  // or password.
  for (std::string* s : {user, password})
    if (!s->empty() && s->back() == '\r') s->pop_back();
  std::fill(text.begin(), text.end(), '\0');
  if (user->empty()) {
    *error = "credentials file " + path + ": the first line (the user name) is empty";
    return false;
  }
  return true;
}

bool Readable(const std::string& path, std::string* error) {
  if (access(path.c_str(), R_OK) == 0) return true;
  *error = path + ": " + std::strerror(errno);
  return false;
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  // JOURNAL_STREAM holds "device:inode" of the journal's stream. It is inherited even when
  // standard error was redirected, so its presence alone proves nothing.
  const std::string want = std::to_string(static_cast<unsigned long>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned long>(st.st_ino));
  return want == stream;
}

}  // namespace kivgw
