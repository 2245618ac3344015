// Files on the PC for the file and HMI calls.
#pragma once

#include <cstdint>

#include "SystemError.h"

namespace kiv::platform {

class File {
 public:
  // Creates the file for reading and writing, not shared, replacing an existing
  // one. nullptr with the system code on failure.
  static File* CreateReplacing(const char* path, SystemError* error);
  // Opens an existing file for reading, not shared.
  static File* OpenExisting(const char* path, SystemError* error);
  ~File();  // closes the file if still open
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Each returns 0 or the system code.
  SystemError Size(uint32_t* lowSize);  // the low 32 bits of the size
  SystemError Read(void* buffer, uint32_t length, uint32_t* got);
  SystemError Write(const void* buffer, uint32_t length, uint32_t* written);
  SystemError Flush();
  SystemError Close();

 private:
  struct Impl;
  explicit File(Impl* impl);
  Impl* impl_;
};

}  // namespace kiv::platform
