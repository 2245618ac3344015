// The operating system's side of watch and plot: the terminal, local time and
// running a helper program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivcli {

// True when standard output is a terminal.
bool StandardOutputIsTerminal();

// The terminal's width in columns; 0 when unknown.
int TerminalColumns();
// The same for standard error (the progress line's terminal).
int StandardErrorColumns();

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long offsetSeconds = 0;  // east of UTC
};
LocalTime ToLocalTime(int64_t epochSeconds);

// Runs `argv` (argv[0] looked up on PATH) with `dir` as its working folder and
// waits for its end. Returns its exit status (128 + signal when a signal ended
// it), or -1 with a reason in *error when it could not be started.
int RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::string* error);

}  // namespace kivcli
