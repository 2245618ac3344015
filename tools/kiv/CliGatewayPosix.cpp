// The POSIX side of `kiv gateway`.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CliGateway.h"
#include "CliReport.h"

namespace kivcli {

int RunGateway(int argc, char** argv) {
  std::vector<char*> args;
  static char name[] = "kiv-gateway";
  args.push_back(name);
  // Skips the program's name and the word "gateway".
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  char self[4096];
  // readlink writes no end mark, so the path is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + name;
    // execv returns only on failure, which leads on to the search along PATH.
    execv(path.c_str(), args.data());
  }
  execvp(name, args.data());
  std::fprintf(stderr, "kiv: gateway: cannot run %s: %s\n", name, std::strerror(errno));
  return kExitInternal;
}

}  // namespace kivcli
