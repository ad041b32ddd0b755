#include "update/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {
namespace {

// Whether destination may be replaced: it is missing, or it can be opened for writing. A
// program that is running refuses (ETXTBSY), as a write in place would; nothing changes.
bool MayReplace(const std::string& destination) {
  FileDescriptor probe(open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return probe.IsOpen() || errno == ENOENT;
}

// The permission bits destination has, or those a new file gets.
mode_t ModeFor(const std::string& destination) {
  struct stat st;
  if (stat(destination.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0666 & ~FileCreationMask();
}

}  // namespace

bool CopyFileThroughMemory(const std::string& source, const std::string& destination) {
  try {
    std::string content;
    if (!ReadWholeFile(source, content) || !MayReplace(destination)) return false;
    ReplaceFile(destination, [&content](int fd) { return WriteAll(fd, content); });
    return SyncFolderOf(destination);
  } catch (...) {  // unreadable source, a destination that cannot be written, out of memory
    return false;
  }
}

bool MoveFileOver(const std::string& source, const std::string& destination, mode_t extra_mode) {
  if (!MayReplace(destination)) return false;
  FileDescriptor file(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) return false;
  mode_t mode = ModeFor(destination) | (extra_mode & ~FileCreationMask());
  if (fchmod(file.Get(), mode) != 0 || fsync(file.Get()) != 0 || !file.Close()) return false;
  if (rename(source.c_str(), destination.c_str()) != 0) return false;
  // The new name is on disk before anything records it.
  return SyncFolderOf(destination);
}

}  // namespace zb
