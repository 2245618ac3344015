// Runs the kiv program as a child process in a process group of its own, with
// its standard output and error captured, and waits for it with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kivtest {

struct ToolResult {
  int exitStatus = -1;  // -1: it did not end in time (and was killed)
  std::string out;
  std::string err;
};

class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  ~ToolProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  pid_t Pid() const { return pid_; }
  const ToolResult& Result() const { return result_; }

  // Reads output until `until` holds for what was read so far, the process
  // has closed both streams, or timeoutMs passed. True when `until` held.
  bool ReadUntil(const std::function<bool(const ToolResult&)>& until, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!until(result_)) {
      if (outFd_ < 0 && errFd_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left)) < 0) return false;
      Drain(fds[0], &outFd_, &result_.out);
      Drain(fds[1], &errFd_, &result_.err);
    }
    return true;
  }

  // Reads everything and waits for the exit; kills the group after timeoutMs.
  const ToolResult& Wait(int timeoutMs) {
    ReadUntil([](const ToolResult&) { return false; }, timeoutMs);
    if (outFd_ >= 0 || errFd_ >= 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return result_;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
  }

  // True when no process of the child's group is left.
  bool GroupGone() const { return kill(-pid_, 0) != 0 && errno == ESRCH; }

 private:
  static void Drain(const pollfd& fd, int* own, std::string* into) {
    if (*own < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = read(*own, buffer, sizeof buffer);
    if (n > 0) {
      into->append(buffer, static_cast<size_t>(n));
    } else {
      close(*own);
      *own = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  ToolResult result_;
};

inline ToolResult RunTool(const std::vector<std::string>& args, int timeoutMs = 60000) {
  ToolProcess process(args);
  return process.Wait(timeoutMs);
}

}  // namespace kivtest
