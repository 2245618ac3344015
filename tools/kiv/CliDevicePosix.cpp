// The POSIX side of looking at a device.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "CliDevice.h"

namespace kivcli {

namespace {

bool InGroups(gid_t gid) {
  // The effective group is tested on its own because POSIX leaves it open whether getgroups lists
  // it.
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  for (int i = 0; i < count; ++i) {
    if (groups[i] == gid) return true;
  }
  return false;
}

}  // namespace

// Facts about the user are gathered before the path is looked at, so they stay filled in when stat
// fails. The kind is then still kMissing whatever the error was, and statError tells the cases
// apart.
DeviceFacts LookAtDevice(const std::string& path, bool tryOpen) {
  DeviceFacts facts;
  const uid_t me = geteuid();
  facts.root = me == 0;
  if (const passwd* user = getpwuid(me)) facts.userName = user->pw_name;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    facts.statError = errno;
    return facts;
  }
  // Drops the file type bits: an st_mode of 020660 leaves 0660.
  facts.mode = info.st_mode & 07777;
  facts.uid = info.st_uid;
  facts.gid = info.st_gid;
  const passwd* owner = getpwuid(info.st_uid);
  facts.owner = owner != nullptr ? owner->pw_name : std::to_string(info.st_uid);
  const group* entry = getgrgid(info.st_gid);
  facts.group = entry != nullptr ? entry->gr_name : std::to_string(info.st_gid);
  if (entry != nullptr) {
    // The null-ended list holds names, so the match goes by user name. It tells what the group
    // database says, while InGroups tells what this process holds.
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
      facts.groupListsUser = facts.groupListsUser || facts.userName == *member;
    }
  }
  facts.isOwner = info.st_uid == me;
  facts.inGroupNow = InGroups(info.st_gid);
  if (access(path.c_str(), R_OK | W_OK) != 0) facts.accessError = errno;
  if (S_ISDIR(info.st_mode)) {
    facts.kind = DeviceKind::kDirectory;
  } else if (S_ISREG(info.st_mode)) {
    facts.kind = DeviceKind::kFile;
  } else if (!S_ISCHR(info.st_mode)) {
    facts.kind = DeviceKind::kOther;
  } else {
    facts.kind = DeviceKind::kCharacter;
    if (tryOpen && facts.accessError == 0) {
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      termios settings{};
      // Only a terminal gives its line settings, which separates it from devices such as
      // /dev/null. On failure errno is saved before close can change it.
      if (fd >= 0 && tcgetattr(fd, &settings) == 0) {
        facts.kind = DeviceKind::kTerminal;
      } else {
        facts.terminalError = errno;
      }
      if (fd >= 0) close(fd);
    }
  }
  return facts;
}

}  // namespace kivcli
