#include "CliExplain.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <kiv/KivErrors.h>
#include <kiv/KivPlatform.h>

#include "CliNetwork.h"

namespace kivcli {

namespace {

std::string SystemText(int code) {
  return "system code " + std::to_string(code) + ": " +
         kiv::platform::SystemErrorText(static_cast<uint32_t>(code));
}

std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

}  // namespace

std::string DeviceOfPort(const std::string& port) {
  const int com = ComPortNumber(port);
  return com >= 0 ? "/dev/ttyS" + std::to_string(com) : port;
}

std::string ExplainOpenFailure(const std::string& port, const std::string& device, int portNumber,
                               const std::string& libraryNote) {
  if (IsNetworkPort(device)) return ExplainNetworkOpenFailure(device, libraryNote);
  const int com = ComPortNumber(port);
  std::string what = "cannot open " + device;
  if (com >= 0) {
    what = "cannot open " + port + " (port number " + std::to_string(portNumber) +
           "; an unmapped COMn opens /dev/ttyS<n-1>, here " + device +
           "; --port takes a device path for any other device)";
  } else {
    what += " (mapped to COM" + std::to_string(portNumber + 1) + ")";
  }
  struct stat info {};
  if (stat(device.c_str(), &info) != 0) {
    const int error = errno;
    return what + ": " + SystemText(error) +
           (error == ENOENT ? "; check the path and that the adapter is plugged in "
                              "(ls /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*)"
                            : "");
  }
  if (access(device.c_str(), R_OK | W_OK) != 0) {
    const int error = errno;
    const std::string group = GroupName(info.st_gid);
    return what + ": " + SystemText(error) + "; the device belongs to the group '" + group +
           "': join it (sudo usermod -aG " + group + " $USER) and log in again";
  }
  // It exists and may be opened: taken by another program, or a failure the
  // library's notice tells.
  std::string line = what;
  if (!libraryNote.empty()) line += ": " + libraryNote;
  if (libraryNote.find(std::strerror(EBUSY)) != std::string::npos) {
    line += "; another program holds the device (fuser " + device + ")";
  }
  return line;
}

bool StationWasSilent(const Outcome& outcome) {
  if (outcome.result == kiv::kResultTimeout) return true;
  if (outcome.result != kiv::kResultFailed) return false;
  switch (outcome.code) {
    case kiv::kErrRequestRepeats:
    case kiv::kErrMaxPollTimeouts:
    case kiv::kErrNoShortAck: return true;
    default: return false;
  }
}

std::string SilentStationHint(const LineOptions& line) {
  std::string hint = "station " + std::to_string(line.station) +
                     " did not answer; check its address (--station " +
                     std::to_string(line.station) + "), the baud rate (--baud " +
                     std::to_string(line.baud) + "), parity (--parity " + line.parity +
                     "), data and stop bits (" + std::to_string(line.dataBits) +
                     std::string(1, '/') + std::to_string(line.stopBits) + ") and the cable";
  if (line.modem) hint += ", and that the modem connected";
  if (IsNetworkPort(line.port)) hint += NetworkLatencyHint();
  return hint;
}

std::string SubcommandMessage(const std::string& unknown, const std::vector<std::string>& valid) {
  std::string message =
      unknown.empty() ? "a subcommand is required" : "unknown subcommand '" + unknown + "'";
  message += "; the subcommands are:";
  for (size_t i = 0; i < valid.size(); ++i) message += (i == 0 ? " " : ", ") + valid[i];
  return message;
}

std::string DescribeLineFailure(const Session& session, const std::string& port,
                                const Outcome& outcome) {
  if (outcome.result != kiv::kResultFailed || outcome.code != 0 || outcome.note.empty())
    return "cannot open the line " + session.Device() + ": " + DescribeFailure(outcome);
  Outcome plain = outcome;
  plain.note.clear();
  return ExplainOpenFailure(port.empty() ? session.Device() : port,
                            session.Embedded() ? session.Device() : DeviceOfPort(port),
                            session.PortNumber(), outcome.note) +
         " [" + DescribeFailure(plain) + "]";
}

}  // namespace kivcli
