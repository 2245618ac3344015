// Ctrl-C for the tool. The first interrupt (SIGINT, SIGTERM) sets a flag and
// calls the installed handler on a thread of its own, so that it can reach a
// call that is blocked in the library; a second one ends the process at once.
#pragma once

#include <functional>

namespace kivcli {

class InterruptWatch {
 public:
  // Takes the interrupts away from every thread started later and starts the
  // watching thread. Call first in main, before any other thread exists.
  static bool Install();
  // Stops the watching thread; the interrupts stay blocked.
  static void Shutdown();

  // The handler runs on the watching thread; null removes it. Once this
  // returns, the previous handler is no longer running or called.
  static void SetHandler(std::function<void()> handler);
  static bool Interrupted();
};

}  // namespace kivcli
