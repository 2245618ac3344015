#include <CLI/CLI.hpp>

#include "CliOptions.h"

int main(int argc, char** argv) {
  kivcli::Invocation invocation;
  CLI::App app("kiv");
  kivcli::DeclareCommandLine(app, &invocation);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
