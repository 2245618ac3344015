/*
 * Finds the machine's serial adapters and prints them as text or JSON. Two sources are merged: the
 * sysfs tty class gives ports with their driver and USB ids, then the links in serial/by-id add
 * stable names, and also devices that sysfs did not yield. Access is checked last, once the list
 * is complete and sorted. RunPorts takes the roots from the environment, has the list built and
 * formats it; finding no port is a normal result with exit status 0. Missing folders or attributes
 * leave lists or fields empty.
 */
#include "CliPorts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <kiv/KivPlatform.h>
#include <nlohmann/json.hpp>

#include "CliDevice.h"
#include "CliExplain.h"
#include "CliJson.h"
#include "CliReport.h"

namespace kivcli {

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without the newline; empty when absent.
std::string Attribute(const fs::path& path) {
  // A file that cannot be opened makes getline fail and leaves the line empty, so absence needs no
  // check of its own.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// The USB device above a tty's device: the first folder with an idVendor,
// at most a few levels up and never above the sysfs root.
void ReadUsbProperties(const fs::path& device, const fs::path& sysRoot, SerialPortInfo* port) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(sysRoot, error);
  // The device entry in sysfs is a symbolic link. It has to be resolved first, because parent_path
  // works on the text of the path and would otherwise climb the class folder instead of the device
  // tree.
  fs::path folder = fs::weakly_canonical(device, error);
  if (error) return;
  for (int level = 0; level < 8 && !folder.empty(); ++level) {
    // The root must be a whole prefix of the folder, compared component by component: with root
    // /sys, /sys/devices/x passes and /system/x does not. Reaching the root itself also ends the
    // search.
    const auto [end, at] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    if (end != root.end() || folder == root) return;
    if (fs::exists(folder / "idVendor", error)) {
      port->vendorId = Attribute(folder / "idVendor");
      port->productId = Attribute(folder / "idProduct");
      port->manufacturer = Attribute(folder / "manufacturer");
      port->product = Attribute(folder / "product");
      port->serial = Attribute(folder / "serial");
      return;
    }
    folder = folder.parent_path();
  }
}

// The driver of a tty's device; the serial core's own port and controller
// devices stand between a UART and its driver.
std::string DriverName(const fs::path& device) {
  std::error_code error;
  fs::path folder = fs::weakly_canonical(device, error);
  for (int level = 0; level < 4 && !error && !folder.empty(); ++level) {
    // The driver entry is a link whose target ends in the driver's name, so the last component of
    // the target is enough; the target itself is not visited.
    std::string name = fs::read_symlink(folder / "driver", error).filename().string();
    if (!error && name != "port" && name != "ctrl") return name;
    // A level without a driver link sets the error, and the loop condition would then end the
    // climb before the parent is tried.
    error.clear();
    folder = folder.parent_path();
  }
  return "";
}

std::string SystemCodeText(int code) {
  return kiv::platform::SystemErrorText(static_cast<uint32_t>(code));
}

// Returns an empty string when nothing keeps the user out. A failed stat is reported first and
// alone; the advice on permissions is added only for a device that could be looked at.
std::string AccessProblem(const std::string& device) {
  const DeviceFacts facts = LookAtDevice(device, false);
  if (facts.statError != 0) return SystemCodeText(facts.statError);
  if (facts.accessError == 0) return "";
  return SystemCodeText(facts.accessError) + "; " + PermissionAdvice(facts);
}

}  // namespace

PortRoots PortRootsFromEnvironment() {
  PortRoots roots;
  // A variable that is set but empty counts as unset, so the default root stays in place.
  if (const char* dev = std::getenv("KIV_DEV_ROOT"); dev != nullptr && *dev != '\0')
    roots.dev = dev;
  if (const char* sys = std::getenv("KIV_SYSFS_ROOT"); sys != nullptr && *sys != '\0')
    roots.sys = sys;
  return roots;
}

std::vector<SerialPortInfo> ListSerialPorts(const PortRoots& roots) {
  std::vector<SerialPortInfo> ports;
  std::error_code error;
  const fs::path dev(roots.dev);
  const fs::path classTty = fs::path(roots.sys) / "class" / "tty";
  for (fs::directory_iterator it(classTty, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    // Virtual terminals and pseudo-terminals have no device behind them; a
    // serial core port of UART type 0 has no UART.
    if (!fs::exists(entry / "device", error)) continue;
    if (fs::exists(entry / "type", error) && Attribute(entry / "type") == "0") continue;
    const fs::path node = dev / entry.filename();
    // The sysfs entry and the node share their name, as in class/tty/ttyUSB0 and /dev/ttyUSB0.
    // Without a node there is nothing to open, so the entry is left out.
    if (!fs::exists(node, error)) continue;
    SerialPortInfo port;
    // Normalized the same way as the link targets below, since the two are matched as plain text.
    port.device = node.lexically_normal().string();
    port.driver = DriverName(entry / "device");
    ReadUsbProperties(entry / "device", roots.sys, &port);
    ports.push_back(port);
  }
  error.clear();
  const fs::path byId = dev / "serial" / "by-id";
  std::vector<fs::path> names;
  for (fs::directory_iterator it(byId, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path());
  }
  // Directory order is unspecified; sorting here gives each port's byId list a steady order.
  std::sort(names.begin(), names.end());
  for (const fs::path& name : names) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(name, linkError);
    if (linkError) continue;
    // A relative target counts from the link's own folder: ../../ttyUSB0 in /dev/serial/by-id
    // becomes /dev/ttyUSB0. This is done on the text alone, so a link to a device that is gone
    // still gives a path.
    const std::string device =
        (target.is_absolute() ? target : name.parent_path() / target).lexically_normal().string();
    auto found = std::find_if(ports.begin(), ports.end(),
                              [&](const SerialPortInfo& port) { return port.device == device; });
    // A device known only by its stable name gets an entry without driver or USB data.
    if (found == ports.end()) {
      SerialPortInfo port;
      port.device = device;
      ports.push_back(port);
      // The iterator is taken anew because push_back may have moved the elements.
      found = ports.end() - 1;
    }
    found->byId.push_back(name.lexically_normal().string());
  }
  // The order is that of plain text, so ttyUSB10 comes before ttyUSB2.
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
  // Done after the merge so that ports from both sources get their access text.
  for (auto& port : ports) port.access = AccessProblem(port.device);
  return ports;
}

std::vector<std::string> FormatSerialPorts(const std::vector<SerialPortInfo>& ports,
                                           const PortRoots& roots) {
  std::vector<std::string> lines;
  if (ports.empty()) {
    lines.push_back("no serial adapters found (in " + roots.sys + "/class/tty and " + roots.dev +
                    "/serial/by-id)");
    return lines;
  }
  for (const auto& port : ports) {
    std::string line = port.device;
    std::string model = port.manufacturer;
    // The space goes in only when a manufacturer stands before the product, so either of them may
    // be missing.
    if (!port.product.empty()) model += (model.empty() ? "" : " ") + port.product;
    if (!model.empty()) line += "  " + model;
    std::vector<std::string> details;
    if (!port.vendorId.empty()) details.push_back("USB " + port.vendorId + ":" + port.productId);
    if (!port.serial.empty()) details.push_back("serial " + port.serial);
    if (!port.driver.empty()) details.push_back("driver " + port.driver);
    for (size_t i = 0; i < details.size(); ++i) {
      // The first detail opens the bracket and the last closes it; a single one does both. Two
      // give "  (serial A1, driver ftdi_sio)", and none leaves no empty brackets.
      line += (i == 0 ? "  (" : ", ") + details[i] + (i + 1 == details.size() ? ")" : "");
    }
    lines.push_back(line);
    for (const auto& name : port.byId) lines.push_back("    " + name);
    if (!port.access.empty()) lines.push_back("    you cannot open it: " + port.access);
  }
  lines.push_back(
      "--port takes the device or a stable name; a stable name stays the same when "
      "the adapter is plugged into another socket");
  return lines;
}

int RunPorts(const Invocation& inv) {
  const PortRoots roots = PortRootsFromEnvironment();
  const std::vector<SerialPortInfo> ports = ListSerialPorts(roots);
  if (!inv.line.json) {
    for (const auto& line : FormatSerialPorts(ports, roots)) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return kExitOk;
  }
  // Created as an array so that an empty listing prints [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& port : ports) {
    nlohmann::json entry = {{"device", port.device}, {"byId", port.byId}};
    const std::pair<const char*, const std::string*> fields[] = {
        {"driver", &port.driver},       {"vendorId", &port.vendorId},
        {"productId", &port.productId}, {"manufacturer", &port.manufacturer},
        {"product", &port.product},     {"serial", &port.serial}};
    for (const auto& [name, value] : fields) {
      // Unknown properties are left out rather than written as empty strings; device, byId and
      // accessible are present in every entry.
      if (!value->empty()) entry[name] = *value;
    }
    entry["accessible"] = port.access.empty();
    if (!port.access.empty()) entry["access"] = port.access;
    list.push_back(entry);
  }
  nlohmann::json json = {
      {"schema", kJsonSchema}, {"command", "ports"},   {"outcome", OutcomeJson(Outcome{})},
      {"exitStatus", kExitOk}, {"interrupted", false}, {"ports", list}};
  std::printf("%s\n", json.dump(2).c_str());
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace kivcli
