// The POSIX side of watch and plot.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CliSystem.h"

namespace kivcli {

bool StandardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int StandardErrorColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

LocalTime ToLocalTime(int64_t epochSeconds) {
  const auto seconds = static_cast<time_t>(epochSeconds);
  tm parts{};
  localtime_r(&seconds, &parts);
  LocalTime local;
  // tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
  local.year = parts.tm_year + 1900;
  local.month = parts.tm_mon + 1;
  local.day = parts.tm_mday;
  local.hour = parts.tm_hour;
  local.minute = parts.tm_min;
  local.second = parts.tm_sec;
  local.offsetSeconds = parts.tm_gmtoff;
  return local;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::string* error) {
  // The child reports a failed chdir or exec through this pipe, which closes
  // on a successful exec.
  int report[2];
  if (argv.empty() || pipe2(report, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive their use; execvp takes non-const
  // pointers and needs the null at the end.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    int failure = 0;
    if (chdir(dir.c_str()) != 0) {
      failure = errno;
    } else {
      execvp(args[0], args.data());
      failure = errno;
    }
    [[maybe_unused]] const ssize_t written = write(report[1], &failure, sizeof failure);
    // _exit skips the exit handlers and stdio buffers that fork copied from the parent, which
    // would otherwise run or be written twice.
    _exit(127);
  }
  // The parent's own write end has to go, or the read below would wait for an end of file that
  // cannot come.
  close(report[1]);
  int failure = 0;
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  // The child is collected in both cases, so that a failed start leaves no zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    *error = argv[0] + ": " + std::strerror(failure);
    return -1;
  }
  // A child ended by SIGINT, signal 2, gives 128 + 2 = 130.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kivcli
