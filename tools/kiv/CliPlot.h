// `kiv plot`: draws a log written by `kiv watch` (CSV or JSON lines) as a
// chart over wall-clock time, one line per item, failed samples marked. The
// drawing is gnuplot's: the tool writes the data and a script into a private
// folder and runs gnuplot there.
#pragma once

#include <string>

namespace kivcli {

struct Invocation;

// The whole plot; returns the exit status.
int RunPlot(const Invocation& invocation);

}  // namespace kivcli
