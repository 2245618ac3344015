// The command line of the tool: the line options shared by every subcommand
// and the arguments of each subcommand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kiv/ConfigData.h>

#include "CliWatchOptions.h"

namespace CLI {
class App;
}

namespace kivcli {

struct LineOptions {
  std::string port;  // a device path or COMn; empty: the embedded station
  uint32_t baud = 115200;
  std::string parity = "even";
  uint32_t dataBits = 8;
  uint32_t stopBits = 1;
  uint32_t master = 0;
  uint32_t station = 2;
  bool modem = false;
  std::string dial;                  // number for the dial command
  bool crc = false;                  // CRC mode on a modem line
  int64_t timeout = -1;              // longest wait for a silent station, ms; -1 unset
  std::vector<std::string> timings;  // "name=value"
  bool fast = false;                 // the fast timing profile, before the timings
  bool trace = false;
  bool json = false;
  // The embedded station.
  std::vector<std::string> simBlocks;  // "NAME=FILE"
  std::string simVars;                 // file of "address-hex value-hex [ts]" lines
  uint32_t simPace = 0;                // baud to pace the station at; 0 none
  // Several lines in one run (watch).
  bool independent = false;  // the manager waits for no other manager
  int portSlot = 0;          // the port number a device path is mapped to
};

// Everything the command line asked for.
struct Invocation {
  LineOptions line;
  std::string command;  // the subcommand's name

  std::vector<std::string> items;  // read: address blocks; write: ITEM VALUE pairs
  std::string blockName;           // upload, download
  std::string file;                // upload: --out; download: --in
  std::string data;                // download: --data hex
  bool hmi = false;                // upload into a file through the HMI call
  bool raw = false;                // upload: raw bytes to standard output
  bool targetDriven = false;       // download
  std::string lengthText = "hmi";  // download: hmi, file or none
  std::string parameters;          // universal, de2: hex
  std::string dataBytes;           // universal, de2: hex
  uint32_t setupByte = 0xFF;       // associate
  uint32_t setupValues[3] = {0x00FF, 0x00FF, 0x00FF};
  std::string demoDir;  // demo: where its files go
  std::string scanRange;  // scan: "N" or "FROM-TO"; empty: scanFrom..scanTo
  uint32_t scanFrom = 0;
  uint32_t scanTo = 254;
  std::string tags;     // --tags: the tag file; empty: the default location
  std::vector<std::pair<std::string, std::string>> typedValues;  // write: --int 42, ...
  bool force = false;  // write: a value of another type than its tag's
  WatchOptions watch;   // watch: ITEMs are in `items`
  PlotOptions plot;
};

// Declares every option and subcommand on `app`, storing into *invocation.
void DeclareCommandLine(CLI::App& app, Invocation* invocation);

// Checks what the parser cannot: addresses, the serial settings, the pairs of
// write, the download form. False with a reason.
bool CheckInvocation(const Invocation& invocation, std::string* error);

// The names of the TimingData members, in order.
const std::vector<std::string>& TimingNames();

// Sets one TimingData member from "name=value". False with a reason.
bool ApplyTiming(TimingData* timing, const std::string& assignment, std::string* error);

// Stores the line options (serial settings, modem, timing values) into a
// ConfigData built by its constructor; the port number is left to the caller.
bool ApplyLineOptions(const LineOptions& line, ConfigData* config, std::string* error);

// --timeout: sets the waits for a silent station from the one total, each
// wait's share by how often it is repeated; a value --timing names stays.
void ApplyOverallTimeout(const LineOptions& line, TimingData* timing);

// The port number "COMn" stands for (n - 1); -1 for anything else.
int ComPortNumber(const std::string& port);

}  // namespace kivcli
