#include "main/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace zb {
namespace {

// The descriptor named by the run that started this process, when it is open on the lock
// file of this folder; it is taken out of the environment so it goes no further.
FileDescriptor InheritedLock(const std::string& lock_file) {
  const char* text = std::getenv(kRunLockVariable);
  if (!text) return FileDescriptor();
  int fd = -1;
  const char* end = text + std::strlen(text);
  const bool named = std::from_chars(text, end, fd).ptr == end && fd >= 3;
  unsetenv(kRunLockVariable);
  struct stat inherited, file;
  if (!named || fstat(fd, &inherited) != 0 || stat(lock_file.c_str(), &file) != 0 ||
      inherited.st_dev != file.st_dev || inherited.st_ino != file.st_ino)
    return FileDescriptor();
  // The same open file, so the same lock; close-on-exec from here on, like every other.
  FileDescriptor own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (own.IsOpen()) close(fd);
  return own;
}

}  // namespace

RunLock::RunLock(const std::string& folder, bool create) {
  const std::string lock_file = folder + kRunLockFile;
  fd_ = InheritedLock(lock_file);
  if (!fd_.IsOpen() && create)
    fd_.Reset(open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  // flock needs no write permission: a lock file the run cannot write still serves.
  if (!fd_.IsOpen()) fd_.Reset(open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

bool RunLock::TryAcquire() {
  if (!held_ && fd_.IsOpen()) {
    int result;
    while ((result = flock(fd_.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result != 0 && errno == EWOULDBLOCK) return false;
    // Any other failure (a file system without locks) must not stop every run.
  }
  held_ = true;
  return true;
}

void RunLock::Acquire(const std::function<void()>& waiting) {
  if (TryAcquire()) return;
  if (waiting) waiting();
  while (flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  held_ = true;
}

RunLockHandOver::RunLockHandOver(int fd) {
  if (fd >= 0) setenv(kRunLockVariable, std::to_string(fd).c_str(), 1);
}

RunLockHandOver::~RunLockHandOver() { unsetenv(kRunLockVariable); }

}  // namespace zb
