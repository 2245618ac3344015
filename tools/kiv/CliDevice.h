// What the tool finds out about a device path by itself, to explain a line
// that did not open and to list serial adapters: its kind, owner, group and
// mode, and whether this user may open it.
#pragma once

#include <string>

namespace kivcli {

enum class DeviceKind { kMissing, kTerminal, kCharacter, kDirectory, kFile, kOther };

struct DeviceFacts {
  DeviceKind kind = DeviceKind::kMissing;
  int statError = 0;      // the system's code when the path cannot be looked at
  int accessError = 0;    // the system's code when this user may not read and write it
  int terminalError = 0;  // kCharacter: why it takes no line settings (e.g. ENOTTY)
  unsigned mode = 0;      // the permission bits, e.g. 0660
  unsigned uid = 0;
  unsigned gid = 0;
  std::string owner;  // names, or the numbers when the system has none
  std::string group;
  // This process: its user and whether the device's group is among its groups
  // now, or only listed for the user in the group database (joined, but not
  // logged in again since).
  std::string userName;
  bool isOwner = false;
  bool inGroupNow = false;
  bool groupListsUser = false;
  bool root = false;
};

// Looks at `path` (following links). With `tryOpen` it opens a character
// device this user may open, without waiting for a carrier, to see whether it
// takes line settings, and closes it again at once.
DeviceFacts LookAtDevice(const std::string& path, bool tryOpen);

}  // namespace kivcli
