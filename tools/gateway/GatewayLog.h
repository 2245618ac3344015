// One line per event on standard error. Under systemd's journal (JOURNAL_STREAM
// set) each line starts with its priority as "<N>", which the journal takes as
// the level; elsewhere with "kiv-gateway: LEVEL: ". No colours, no progress
// lines. Credentials never reach these functions.
#pragma once

#include <string>

namespace kivgw {

enum class LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

void LogInit(bool journal, bool debug);
void Log(LogLevel level, const std::string& text);

inline void LogError(const std::string& text) {
  Log(LogLevel::kError, text);
}
inline void LogWarning(const std::string& text) {
  Log(LogLevel::kWarning, text);
}
inline void LogInfo(const std::string& text) {
  Log(LogLevel::kInfo, text);
}
inline void LogDebug(const std::string& text) {
  Log(LogLevel::kDebug, text);
}

}  // namespace kivgw
