/*
 * Turns a failed open, a silent station or a wrong subcommand into text that says what to check
 * next. For a line that did not open, DescribeLineFailure decides whether the device can explain
 * the outcome and, if so, passes the names and the system's text to ExplainOpenFailure. That sends
 * network ports to their own explanation and otherwise probes the device with LookAtDevice,
 * testing the facts from the most basic to the most specific, with PermissionAdvice for a refused
 * one. For silence, SilenceHint picks between advice on noise and the general SilentStationHint.
 * The functions share no state.
 */
#include "CliExplain.h"

#include <cerrno>
#include <cstdio>

#include <kiv/KivErrors.h>
#include <kiv/KivPlatform.h>

#include "CliDevice.h"
#include "CliNetwork.h"

namespace kivcli {

namespace {

std::string SystemText(int code) {
  return "system code " + std::to_string(code) + ": " +
         kiv::platform::SystemErrorText(static_cast<uint32_t>(code));
}

std::string Octal(unsigned mode) {
  // The mask limits the value to four octal digits, so the text and its end mark fit the buffer.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

constexpr const char* kGiveSerialDevice =
    "give the path of a serial device (kiv ports lists the serial adapters)";

}  // namespace

// A COM name becomes the default device, so COM3 gives /dev/ttyS2; any other text is taken as a
// path and returned unchanged.
std::string DeviceOfPort(const std::string& port) {
  const int com = ComPortNumber(port);
  return com >= 0 ? "/dev/ttyS" + std::to_string(com) : port;
}

// Picks the advice by who the mode lets both read and write. With mode 0660 the group may, so a
// user outside it is told to join, or to log in again when the database already lists them. With
// 0640 the group can only read, so the advice falls to the owner's case. With 0440 neither may,
// and only a changed mode helps.
std::string PermissionAdvice(const DeviceFacts& facts) {
  const std::string owned =
      "owner '" + facts.owner + "', group '" + facts.group + "', mode " + Octal(facts.mode);
  // Both bits must be set, since a serial line is opened for reading and writing: 0640 & 060 is
  // 040 and fails the test.
  const bool groupMay = (facts.mode & 060) == 060;
  const bool ownerMay = (facts.mode & 0600) == 0600;
  // Group 0 is root's own: joining it would give far more than the device.
  if (groupMay && facts.gid != 0) {
    if (facts.groupListsUser && !facts.inGroupNow) {
      return "the device belongs to the group '" + facts.group + "' (" + owned +
             "), which you joined after this login began: log in again (or start a shell "
             "in it: newgrp " +
             facts.group + ")";
    }
    if (!facts.inGroupNow) {
      return "the device belongs to the group '" + facts.group + "' (" + owned +
             "): join it (sudo usermod -aG " + facts.group + " $USER) and log in again";
    }
  }
  // Also reached when the group may open the device but is group 0, or when the user already
  // belongs to it, so that joining is no remedy.
  if (ownerMay || groupMay) {
    const std::string who = groupMay ? "'" + facts.owner + "' and the group '" + facts.group + "'"
                                     : "'" + facts.owner + "'";
    return "only " + who + " may open it (" + owned +
           "), and joining a group would not help: run kiv as " + facts.owner +
           " (sudo), or let a udev rule give the device a group for serial lines "
           "(GROUP=\"dialout\", MODE=\"0660\") and join that group";
  }
  return "its mode lets nobody read and write it (" + owned +
         "): let a udev rule give it a group for serial lines (GROUP=\"dialout\", "
         "MODE=\"0660\") and join that group";
}

std::string ExplainOpenFailure(const std::string& port, const std::string& device, int portNumber,
                               const std::string& systemText) {
  // Must come before the probe, because a network port is no path that stat could look at.
  if (IsNetworkPort(device)) return ExplainNetworkOpenFailure(device, systemText);
  const int com = ComPortNumber(port);
  std::string what = "cannot open " + device;
  if (com >= 0) {
    what = "cannot open " + port + " (port number " + std::to_string(portNumber) +
           "; an unmapped COMn opens /dev/ttyS<n-1>, here " + device +
           "; --port takes a device path for any other device)";
  } else {
    what += " (mapped to COM" + std::to_string(portNumber + 1) + ")";
  }
  // The order of the checks below matters: after a stat error the other facts about the device are
  // only defaults, and LookAtDevice skips its trial open when access is refused, so terminalError
  // means something only once both checks have passed.
  const DeviceFacts facts = LookAtDevice(device, true);
  if (facts.statError != 0) {
    return what + ": " + SystemText(facts.statError) +
           (facts.statError == ENOENT ? "; check the path and that the adapter is plugged in "
                                        "(kiv ports lists the serial adapters)"
                                      : "");
  }
  if (facts.accessError != 0) {
    return what + ": " + SystemText(facts.accessError) + "; " + PermissionAdvice(facts);
  }
  switch (facts.kind) {
    case DeviceKind::kDirectory:
      return what + ": it is a folder, not a device; " + kGiveSerialDevice;
    case DeviceKind::kFile: return what + ": it is a file, not a device; " + kGiveSerialDevice;
    case DeviceKind::kOther:
      return what + ": it is not a device (a pipe or socket); " + kGiveSerialDevice;
    case DeviceKind::kCharacter:
      // A busy device refused the trial open before its line settings could be read, so it must
      // not be called a non-serial one; it goes on to the message for a held device.
      if (facts.terminalError == EBUSY) break;
      return what + ": it is a device, but not a serial one: it takes no line settings (" +
             SystemText(facts.terminalError != 0 ? facts.terminalError : ENOTTY) + "); " +
             kGiveSerialDevice;
    default: break;
  }
  // A serial device the tool can open itself once the library gave up: held
  // by another program, or the failure the system told the library.
  if (facts.terminalError == EBUSY ||
      systemText == kiv::platform::SystemErrorText(static_cast<uint32_t>(EBUSY))) {
    return what + ": " + SystemText(EBUSY) + "; another program holds the device (fuser " + device +
           ")";
  }
  return what + (systemText.empty() ? "" : ": " + systemText);
}

// A timeout counts as silence by itself; a failed result counts only with one of the listed codes,
// so other failures do not bring up advice on address and cable.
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

std::string SilentStationHint(const LineOptions& line, double roundTripMs) {
  std::string hint = "station " + std::to_string(line.station) +
                     " did not answer; check its address (--station " +
                     std::to_string(line.station) + "), the baud rate (--baud " +
                     std::to_string(line.baud) + "), parity (--parity " + line.parity +
                     "), data and stop bits (" + std::to_string(line.dataBits) +
                     std::string(1, '/') + std::to_string(line.stopBits) + ") and the cable";
  if (line.modem) hint += ", and that the modem connected";
  if (IsNetworkPort(line.port)) hint += NetworkLatencyHint(roundTripMs, line.timeout);
  return hint;
}

std::string SilenceHint(const LineOptions& line, uint64_t noiseBytes, uint64_t stationFrames,
                        double roundTripMs) {
  // The noise advice needs bytes that arrived and not one frame from the station. A single good
  // frame shows that baud rate and parity fit, so the general hint is given then.
  if (noiseBytes == 0 || stationFrames != 0) return SilentStationHint(line, roundTripMs);
  return "station " + std::to_string(line.station) + " sent no frame, but " +
         std::to_string(noiseBytes) + (noiseBytes == 1 ? " byte" : " bytes") +
         " of noise arrived (--trace shows them), as when the station talks at another baud "
         "rate or parity; check the baud rate (--baud " +
         std::to_string(line.baud) + ") and parity (--parity " + line.parity +
         ") against the station's, data and stop bits (" + std::to_string(line.dataBits) + "/" +
         std::to_string(line.stopBits) + ") and the cable";
}

std::string SubcommandMessage(const std::string& unknown, const std::vector<std::string>& valid) {
  std::string message =
      unknown.empty() ? "a subcommand is required" : "unknown subcommand '" + unknown + "'";
  message += "; the subcommands are:";
  // The first name follows a space and the later ones a comma, giving "are: ping, status".
  for (size_t i = 0; i < valid.size(); ++i) message += (i == 0 ? " " : ", ") + valid[i];
  return message;
}

std::string DescribeLineFailure(const Session& session, const std::string& port,
                                const Outcome& outcome) {
  // The open itself failed (no code, the system's text from the notice) or
  // the device took no line settings (a system code): told from the device.
  const bool openFailed = outcome.result == kiv::kResultFailed && outcome.code == 0;
  // An embedded station's device is the tool's own pseudo-terminal, so a system code there is
  // reported as it is, without advice on serial devices.
  const bool settingsFailed = outcome.result == kiv::kResultSystem && !session.Embedded();
  if (!openFailed && !settingsFailed)
    return "cannot open the line " + session.Device() + ": " + DescribeFailure(outcome);
  // The note is cleared in a copy because its text already goes into the explanation; the
  // bracketed part would otherwise repeat it.
  Outcome plain = outcome;
  plain.note.clear();
  const std::string systemText =
      openFailed ? outcome.note
                 : kiv::platform::SystemErrorText(static_cast<uint32_t>(outcome.code));
  // Without a port, the session's device stands in for the name, so the message still names a
  // path.
  return ExplainOpenFailure(port.empty() ? session.Device() : port,
                            session.Embedded() ? session.Device() : DeviceOfPort(port),
                            session.PortNumber(), systemText) +
         " [" + DescribeFailure(plain) + "]";
}

}  // namespace kivcli
