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

  // The system's code of a file too large for what is asked of it (a block
  // length carries 32 bits).
  static SystemError TooLargeError();

  // Each returns 0 or the system code.
  SystemError Size(uint64_t* size);  // the whole size, also beyond 32 bits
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
