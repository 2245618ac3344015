// kiv: the command-line tool of the library. See `kiv --help-all`.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "CliCommands.h"
#include "CliInterrupt.h"
#include "CliOptions.h"
#include "CliReport.h"

int main(int argc, char** argv) {
  kivcli::InterruptWatch::Install();
  int status = kivcli::kExitInternal;
  try {
    kivcli::Invocation invocation;
    CLI::App app("kiv");
    kivcli::DeclareCommandLine(app, &invocation);
    std::string error;
    try {
      app.parse(argc, argv);
      if (!kivcli::CheckInvocation(invocation, &error)) {
        std::fprintf(stderr, "kiv: %s\nRun with --help for more information.\n", error.c_str());
        status = kivcli::kExitUsage;
      } else {
        status = kivcli::RunInvocation(invocation);
      }
    } catch (const CLI::ParseError& e) {
      status = app.exit(e) == 0 ? kivcli::kExitOk : kivcli::kExitUsage;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv: internal error: %s\n", e.what());
  }
  kivcli::InterruptWatch::Shutdown();
  return status;
}
