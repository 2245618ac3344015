// A child process with a pipe each way, for what a benchmark keeps out of its
// own process (a station, a line with a manager of its own), so that the CPU
// time and the memory of this process are its own alone.
//
//   BenchChild child;
//   std::string error = child.Start([](int in, int out) { ... });
//   child.Send(&command, 1);  child.Receive(&reply, sizeof reply);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace kivbench {

// Whole reads and writes on a pipe; false when it ended or failed first.
bool ReadAll(int fd, void* data, size_t size);
bool WriteAll(int fd, const void* data, size_t size);

class BenchChild {
 public:
  BenchChild() = default;
  ~BenchChild() { Stop(); }
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;

  // Forks; the child runs body(in, out), in carrying what Send writes and out
  // what Receive reads, and ends with _exit(0) unless body ends it first.
  // Empty, or what failed.
  std::string Start(const std::function<void(int in, int out)>& body);
  bool Running() const { return pid_ > 0; }

  bool Send(const void* data, size_t size) const { return WriteAll(toChild_, data, size); }
  bool Receive(void* data, size_t size) const { return ReadAll(fromChild_, data, size); }
  int FromChild() const { return fromChild_; }

  // Closes both pipes and waits for the child to end.
  void Stop();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace kivbench
