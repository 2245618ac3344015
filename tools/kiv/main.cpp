// kiv: the command-line tool of the library. See `kiv --help-all`.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>

#include "CliCommands.h"
#include "CliExplain.h"
#include "CliGateway.h"
#include "CliInterrupt.h"
#include "CliJson.h"
#include "CliOptions.h"
#include "CliReport.h"

namespace {

// The first word of the command line that is neither an option nor an
// option's value: the subcommand the user meant; empty when there is none.
std::string FirstWord(CLI::App& app, int argc, char** argv) {
  // Looks at the raw arguments, since parsing has failed when this is called. With a global option
  // that takes a value, as in `--opt value word`, the value is skipped and `word` returned.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] != '-') return word;
    // The value is part of this word, so the next one is not skipped.
    if (word.find('=') != std::string::npos) continue;
    const CLI::Option* option = app.get_option_no_throw(word);
    if (option != nullptr && option->get_expected_min() > 0) ++i;  // its value
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // The gateway is a long-running program of its own; `kiv gateway` runs it.
  if (argc >= 2 && std::strcmp(argv[1], "gateway") == 0) return kivcli::RunGateway(argc, argv);
  kivcli::InterruptWatch::Install();
  int status = kivcli::kExitInternal;
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
  try {
    kivcli::Invocation invocation;
    CLI::App app("kiv");
    kivcli::DeclareCommandLine(app, &invocation);
    // Listed with the others; it is run above, before any option of kiv.
    CLI::App* gateway =
        app.add_subcommand("gateway",
                           "Publish stations' variables to an MQTT broker: kiv gateway CONFIG (see "
                           "kiv gateway --help)");
    gateway->allow_extras();
    // The gateway takes its lines, timing and output from CONFIG: options of
    // kiv in front of it would be dropped unseen, so they are refused.
    const char* const gatewayUsage =
        "gateway takes no options of kiv before it (its lines and timing are set in "
        "CONFIG): kiv gateway [--check] CONFIG";
    std::string error;
    try {
      const bool gatewayNamed = FirstWord(app, argc, argv) == "gateway";
      if (!gatewayNamed) app.parse(argc, argv);
      if (gatewayNamed || gateway->parsed()) {
        kivcli::PrintUsageError(json, gatewayUsage, kivcli::kExitUsage);
        status = kivcli::kExitUsage;
      } else if (!kivcli::CheckInvocation(invocation, &error)) {
        kivcli::PrintUsageError(json, error, kivcli::kExitUsage);
        status = kivcli::kExitUsage;
      } else {
        status = kivcli::RunInvocation(invocation);
      }
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) {  // --help, --version
        status = app.exit(e) == 0 ? kivcli::kExitOk : kivcli::kExitUsage;
      } else {
        std::string message = e.what();
        std::vector<std::string> names;
        for (const CLI::App* command : app.get_subcommands({}))
          names.push_back(command->get_name());
        const std::string word = FirstWord(app, argc, argv);
        bool known = false;
        for (const auto& name : names) known = known || name == word;
        if (!known) message = kivcli::SubcommandMessage(word, names);
        kivcli::PrintUsageError(json, message, kivcli::kExitUsage);
        status = kivcli::kExitUsage;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv: internal error: %s\n", e.what());
  }
  kivcli::InterruptWatch::Shutdown();
  return status;
}
