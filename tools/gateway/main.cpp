// kiv-gateway: publishes stations' variables to an MQTT broker and takes
// writes from it. Run as `kiv-gateway CONFIG` or `kiv gateway CONFIG`.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Gateway.h"
#include "GatewayLog.h"
#include "GatewaySystem.h"

namespace {

// Printed by --help on standard output and appended to the usage errors on standard error, so a
// new option or exit status has to be told here too.
const char* const kUsage =
    "usage: kiv-gateway [--debug] CONFIG\n"
    "       kiv-gateway --check CONFIG\n"
    "Publishes the tags of CONFIG (the tools' tag file with the gateway's [broker],\n"
    "[queue] and [[group]] tables) to an MQTT broker; takes writes of writable tags\n"
    "from PREFIX/LINE/STATION/NAME/set. With payload = \"sparkplug\" in [gateway] it\n"
    "is a Sparkplug B edge node instead (births, data, DCMD writes, store and\n"
    "forward). Runs in the foreground; SIGTERM stops it (the\n"
    "queue is kept on disk), SIGHUP reloads CONFIG. See docs/gateway.md.\n"
    "  --check   check CONFIG, tell every error with its line and field, and exit\n"
    "  --debug   also tell ignored messages\n"
    "Exit status: 0 stopped (or --check: good), 1 internal error, 2 usage,\n"
    "3 configuration errors, 4 credentials or TLS files refused, 5 queue not opened or damaged.\n";

}  // namespace

// Reads the arguments once from left to right, and --help or --version ends the run where it is
// met: `--version --bogus` prints the version, `--bogus --version` is a usage error. After that it
// either checks CONFIG and returns without building a Gateway, or runs one and returns its status.
int main(int argc, char** argv) {
  bool check = false, debug = false;
  std::string config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check") {
      check = true;
    } else if (arg == "--debug") {
      debug = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kivgw::kGatewayStopped;
    } else if (arg == "--version") {
      std::printf("kiv-gateway %s\n", KIV_VERSION);
      return kivgw::kGatewayStopped;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "kiv-gateway: unknown option %s\n%s", arg.c_str(), kUsage);
      return kivgw::kGatewayUsage;
    } else if (config.empty()) {
      // An empty argument lands here too and leaves config empty, so the test after the loop
      // reports the file as missing.
      config = arg;
    } else {
      std::fprintf(stderr, "kiv-gateway: one configuration file only\n%s", kUsage);
      return kivgw::kGatewayUsage;
    }
  }
  if (config.empty()) {
    std::fprintf(stderr, "kiv-gateway: a configuration file is required\n%s", kUsage);
    return kivgw::kGatewayUsage;
  }
  kivgw::LogInit(kivgw::StderrIsJournal(), debug);
  if (check) {
    kivgw::GatewayConfig parsed;
    std::vector<std::string> errors;
    if (!kivgw::LoadConfig(config, &parsed, &errors)) {
      // LoadConfig gathers its errors in a list, so one --check run can show several.
      for (const auto& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
      return kivgw::kGatewayConfig;
    }
    // std::count_if returns a signed difference type, so its result is cast to the size_t that %zu
    // needs.
    std::printf("%s: good: lines %zu, tags %zu (%zu writable), broker %s:%d", config.c_str(),
                parsed.lines.size(), parsed.items.size(),
                static_cast<size_t>(std::count_if(parsed.items.begin(), parsed.items.end(),
                                                  [](const auto& i) { return i.writable; })),
                parsed.broker.host.c_str(), parsed.broker.port);
    if (parsed.Sparkplug())
      std::printf(", Sparkplug B group %s, edge node %s", parsed.sparkplug.groupId.c_str(),
                  parsed.sparkplug.edgeNodeId.c_str());
    std::printf("\n");
    return kivgw::kGatewayStopped;
  }
  // Before any thread starts, so that every thread leaves them to the main one.
  kivgw::BlockSignals();
  try {
    // Built inside the try, so that an exception from the constructor is logged like one from Run.
    // Unwinding destroys the gateway before the handler logs.
    kivgw::Gateway gateway(config);
    return gateway.Run();
  } catch (const std::exception& e) {
    kivgw::LogError(std::string("internal error: ") + e.what());
  }
  // Reached only after a caught exception; a normal run returns what Run gave.
  return kivgw::kGatewayInternal;
}
