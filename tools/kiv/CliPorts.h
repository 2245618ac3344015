// kiv ports: the serial adapters of the machine, by device, by their stable
// names (/dev/serial/by-id) and with vendor and model where the system gives
// them (sysfs).
#pragma once

#include <string>
#include <vector>

#include "CliOptions.h"

namespace kivcli {

struct SerialPortInfo {
  std::string device;             // e.g. /dev/ttyUSB0
  std::vector<std::string> byId;  // stable names that lead to it
  std::string driver;             // e.g. ftdi_sio
  std::string vendorId;           // USB ids, hex
  std::string productId;
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::string access;  // empty: this user may open it; else what keeps the user out
};

// Where the listing looks: the device folder and the sysfs root. Tests give
// other roots through KIV_DEV_ROOT and KIV_SYSFS_ROOT.
struct PortRoots {
  std::string dev = "/dev";
  std::string sys = "/sys";
};
PortRoots PortRootsFromEnvironment();

// The serial lines with hardware behind them (sysfs class tty entries with a
// device, serial core ports without a UART left out) and every device a
// /dev/serial/by-id name leads to, sorted by device.
std::vector<SerialPortInfo> ListSerialPorts(const PortRoots& roots);

// The lines of the listing for the terminal.
std::vector<std::string> FormatSerialPorts(const std::vector<SerialPortInfo>& ports,
                                           const PortRoots& roots);

// kiv ports: prints the listing (or JSON) and returns the exit status.
int RunPorts(const Invocation& invocation);

}  // namespace kivcli
