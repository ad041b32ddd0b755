#include "main/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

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
  if (!named || fstat(fd, &inherited) != 0 || lstat(lock_file.c_str(), &file) != 0 ||
      inherited.st_dev != file.st_dev || inherited.st_ino != file.st_ino)
    return FileDescriptor();
  // The same open file, so the same lock; close-on-exec from here on, like every other.
  FileDescriptor own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (own.IsOpen()) close(fd);
  return own;
}

// Opens the lock file as it is: a symbolic link fails (ELOOP) rather than leading anywhere,
// a FIFO opens without waiting for a writer, a terminal never becomes the controlling one.
int OpenLockFile(const std::string& lock_file, int flags) {
  return open(lock_file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
}

}  // namespace

RunLock::RunLock(const std::string& folder, bool create) {
  const std::string lock_file = folder + kRunLockFile;
  fd_ = InheritedLock(lock_file);
  if (fd_.IsOpen()) return;
  fd_.Reset(OpenLockFile(lock_file, O_RDWR));
  if (!fd_.IsOpen() && errno == ENOENT) {
    // --check makes no lock file: a folder without one has seen no run to wait for.
    if (!create) return;
    fd_.Reset(OpenLockFile(lock_file, O_RDWR | O_CREAT | O_EXCL));
    // Made by another run meanwhile: that one is opened as it is.
    if (!fd_.IsOpen() && errno == EEXIST) fd_.Reset(OpenLockFile(lock_file, O_RDWR));
  }
  // flock needs no write permission: a lock file the run can only read still serves.
  if (!fd_.IsOpen() && (errno == EACCES || errno == EROFS || errno == EISDIR))
    fd_.Reset(OpenLockFile(lock_file, O_RDONLY));
  std::string problem;
  struct stat state;
  if (!fd_.IsOpen()) {
    problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
  } else if (fstat(fd_.Get(), &state) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(state.st_mode)) {
    problem = "it is not a regular file";
  }
  if (problem.empty()) return;
  fd_.Reset();
  // Where the run can write nothing it cannot harm another run either.
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) return;
  throw Error(std::string("cannot use the lock file ") + kRunLockFile + ": " + problem);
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

LockNamedInEnvironment::LockNamedInEnvironment(int fd) {
  if (fd >= 0) setenv(kRunLockVariable, std::to_string(fd).c_str(), 1);
}

LockNamedInEnvironment::~LockNamedInEnvironment() { unsetenv(kRunLockVariable); }

}  // namespace zb
