// The POSIX side of the tool: signals and the terminal.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "CliInterrupt.h"
#include "CliProgress.h"
#include "CliReport.h"

namespace kivcli {

namespace {

// Stays true once set, which is how a second signal is recognised.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_stopping{false};
std::mutex g_handlerMutex;
std::function<void()> g_handler;
std::thread g_watcher;

// SIGUSR2 only wakes the watcher to leave.
void WaitedSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGUSR2);
}

void Watch() {
  sigset_t set;
  WaitedSignals(&set);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    // Tested before the signal's kind, so during shutdown whichever signal arrives ends the
    // thread.
    if (g_stopping.load()) return;
    if (signal == SIGUSR2) continue;
    // exchange returns the old value: the first signal goes on to the handler, the second ends the
    // process without destructors or exit handlers.
    if (g_interrupted.exchange(true)) std::_Exit(kExitInterrupted);
    // The handler runs under this lock, so it must not call SetHandler, which would deadlock.
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    if (g_handler) g_handler();
  }
}

}  // namespace

// Call before starting other threads: they inherit the blocked mask, and sigwait relies on it.
bool InterruptWatch::Install() {
  sigset_t set;
  WaitedSignals(&set);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  g_watcher = std::thread(Watch);
  return true;
}

void InterruptWatch::Shutdown() {
  if (!g_watcher.joinable()) return;
  // Set before the wake-up, or the watcher would ignore SIGUSR2 and join would hang.
  g_stopping.store(true);
  pthread_kill(g_watcher.native_handle(), SIGUSR2);
  g_watcher.join();
}

void InterruptWatch::SetHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  g_handler = std::move(handler);
}

bool InterruptWatch::Interrupted() {
  return g_interrupted.load();
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

}  // namespace kivcli
