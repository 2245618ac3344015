// Files on POSIX, held exclusively through an advisory lock for as long as
// they are open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "File.h"

namespace kiv::platform {

// Whole-file access over one descriptor, where -1 marks a closed file. The two factories open the
// path, take the lock and only then build a File that owns the descriptor; any failure on the way
// closes it and reports a code. Size, Read, Write and Flush return EBADF once Close has run, and
// the destructor closes whatever is still open.
struct File::Impl {
  int fd = -1;
};

namespace {

// Takes the exclusive lock; a file held by someone else counts as busy.
SystemError LockExclusive(int fd) {
  // flock() locks belong to the open file description, so a second open of the same file is
  // refused even within this process. LOCK_NB makes that refusal immediate.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EBUSY : static_cast<SystemError>(errno);
  }
  return 0;
}

int CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

}  // namespace

File::File(Impl* impl) : impl_(impl) {}

File::~File() {
  // The result is dropped here; a caller who needs the code of a failed close must call Close
  // first.
  Close();
  delete impl_;
}

File* File::CreateReplacing(const char* path, SystemError* error) {
  SystemError code = 0;
  if (!path || !*path) {
    // A null path gives EINVAL, an empty one ENOENT.
    code = path ? ENOENT : EINVAL;
  } else {
    // Truncate only once the lock is held, so that a file someone else holds
    // stays intact.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      code = errno;
    } else if ((code = LockExclusive(fd)) != 0) {
      CloseKeepingErrno(fd);
    } else if (::ftruncate(fd, 0) != 0) {
      code = errno;
      CloseKeepingErrno(fd);
    } else {
      auto* impl = new (std::nothrow) Impl{fd};
      // Either allocation may yield null. Deleting a null impl does nothing, and closing the
      // descriptor also gives up the lock.
      File* file = impl ? new (std::nothrow) File(impl) : nullptr;
      if (file) return file;
      delete impl;
      ::close(fd);
      code = ENOMEM;
    }
  }
  if (error) *error = code;
  return nullptr;
}

File* File::OpenExisting(const char* path, SystemError* error) {
  SystemError code = 0;
  if (!path || !*path) {
    code = path ? ENOENT : EINVAL;
  } else {
    // Opened for reading only, so writing bytes through this File fails with the system's code.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) {
      code = errno;
    } else if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      // info starts zeroed, so after a failed fstat() the directory test is false and errno is
      // chosen.
      code = S_ISDIR(info.st_mode) ? EISDIR : errno;
      CloseKeepingErrno(fd);
    } else if ((code = LockExclusive(fd)) != 0) {
      CloseKeepingErrno(fd);
    } else {
      auto* impl = new (std::nothrow) Impl{fd};
      File* file = impl ? new (std::nothrow) File(impl) : nullptr;
      if (file) return file;
      delete impl;
      ::close(fd);
      code = ENOMEM;
    }
  }
  if (error) *error = code;
  return nullptr;
}

SystemError File::TooLargeError() {
  return EFBIG;
}

SystemError File::Size(uint64_t* size) {
  if (impl_->fd < 0) return EBADF;
  struct stat info {};
  if (::fstat(impl_->fd, &info) != 0) return errno;
  if (size) *size = static_cast<uint64_t>(info.st_size);
  return 0;
}

SystemError File::Read(void* buffer, uint32_t length, uint32_t* got) {
  if (got) *got = 0;
  if (impl_->fd < 0) return EBADF;
  if (!buffer && length) return EINVAL;
  uint32_t done = 0;
  // read() may return less than asked: for 100 bytes it can give 60, then 40. Success with *got
  // below length therefore means the end of the file was reached.
  while (done < length) {
    const ssize_t n = ::read(impl_->fd, static_cast<char*>(buffer) + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return errno;
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  if (got) *got = done;
  return 0;
}

SystemError File::Write(const void* buffer, uint32_t length, uint32_t* written) {
  if (written) *written = 0;
  if (impl_->fd < 0) return EBADF;
  if (!buffer && length) return EINVAL;
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(impl_->fd, static_cast<const char*>(buffer) + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the failure are still reported: if 1000 of 4096 went out and the disk
      // is then full, the caller gets ENOSPC with *written at 1000.
      if (written) *written = done;
      return errno;
    }
    done += static_cast<uint32_t>(n);
  }
  if (written) *written = done;
  return 0;
}

SystemError File::Flush() {
  if (impl_->fd < 0) return EBADF;
  // fsync() gives EINVAL or EROFS for descriptors that cannot be synchronized, such as pipes; that
  // counts as success.
  if (::fsync(impl_->fd) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

SystemError File::Close() {
  if (impl_->fd < 0) return 0;
  const int fd = impl_->fd;
  // Cleared before close(), so a second Close or the destructor cannot close a descriptor number
  // the system has since given to another file.
  impl_->fd = -1;
  // The lock goes with the descriptor.
  return ::close(fd) == 0 || errno == EINTR ? 0 : static_cast<SystemError>(errno);
}

}  // namespace kiv::platform
