/*
 * Turns each event into one finished line and writes it to standard error, flushed at once.
 * LogInit sets two process-wide flags that Log reads; the lock covers only the write, so lines
 * from several threads do not mix.
 */
#include "GatewayLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kivgw {

namespace {
std::atomic<bool> g_journal{false};
std::atomic<bool> g_debug{false};
std::mutex g_mutex;
}  // namespace

void LogInit(bool journal, bool debug) {
  g_journal = journal;
  g_debug = debug;
}

void Log(LogLevel level, const std::string& text) {
  if (level == LogLevel::kDebug && !g_debug) return;
  std::string line;
  if (g_journal) {
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    // Indexed by LogLevel's number: 3 gives "error: ", 7 gives "debug: ". A level above 7 needs an
    // entry here.
    static const char* names[] = {"", "", "", "error: ", "warning: ", "", "", "debug: "};
    line = std::string("kiv-gateway: ") + names[static_cast<int>(level)];
  }
  // One event, one line: a line break in a reason would split it.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard<std::mutex> lock(g_mutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kivgw
