#include "update/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {
namespace {

// The permission bits destination has, or those a new file gets under the file-creation
// mask.
mode_t ModeFor(const std::string& destination, mode_t mask) {
  struct stat st;
  if (stat(destination.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0666 & ~mask;
}

// Gives the new file open as fd destination's owner and group (as far as this process may:
// KeepOwner), then mode, which a change of owner would clear of its set-ID bits. False (errno
// set) when the mode cannot be set.
bool TakeOwnerAndMode(int fd, const std::string& destination, mode_t mode) {
  struct stat st;
  if (stat(destination.c_str(), &st) == 0) KeepOwner(fd, st);
  return fchmod(fd, mode) == 0;
}

}  // namespace

bool MayReplace(const std::string& destination) {
  FileDescriptor probe(open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return probe.IsOpen() || errno == ENOENT;
}

ReplaceFailure CannotReplace(int error) {
  std::string reason =
      error == ETXTBSY  ? "the file is in use by a running program"
      : error == ESTALE ? "another program replaced the file while it was installed"
                        : std::string("the file cannot be replaced (") + std::strerror(error) + ")";
  return ReplaceFailure{{std::move(reason)}, error};
}

Done CopyFileThroughMemory(const std::string& source, const std::string& destination) {
  try {
    std::string content;
    if (!ReadWholeFile(source, content))
      return Failed(FileProblem("Unable to read file", source, errno));
    if (!MayReplace(destination)) return CannotReplace(errno);
    ReplaceFile(destination, [&content](int fd) { return WriteAll(fd, content); });
    if (!SyncFolderOf(destination)) return CannotReplace(errno);
    return {};
  } catch (const std::exception& e) {  // a destination that cannot be written, out of memory
    return Failed(e.what());
  }
}

std::vector<Result<void, ReplaceFailure>> MoveFilesOver(const std::vector<FileMove>& moves,
                                                        mode_t extra_mode) {
  std::vector<int> errors(moves.size(), 0);
  std::vector<FileDescriptor> files(moves.size());
  std::vector<int> to_flush;
  std::vector<size_t> flushing;  // the moves whose sources are flushed, by index
  const mode_t mask = FileCreationMask();
  for (size_t i = 0; i < moves.size(); ++i) {
    files[i].Reset(open(moves[i].source.c_str(), O_RDONLY | O_CLOEXEC));
    mode_t mode = ModeFor(moves[i].destination, mask) | (extra_mode & ~mask);
    if (!files[i].IsOpen() || !TakeOwnerAndMode(files[i].Get(), moves[i].destination, mode)) {
      errors[i] = errno;
      continue;
    }
    to_flush.push_back(files[i].Get());
    flushing.push_back(i);
  }
  std::vector<bool> flushed = SyncFiles(to_flush);
  bool any = false;
  for (size_t k = 0; k < flushing.size(); ++k) {
    const size_t i = flushing[k];
    const FileMove& move = moves[i];
    // Asked right before the rename, which a running program does not prevent.
    if (!flushed[k] || !MayReplace(move.destination) ||
        rename(move.source.c_str(), move.destination.c_str()) != 0) {
      errors[i] = errno ? errno : EIO;
      continue;
    }
    any = true;
    // The source is still open, so it is the file whose permission was set: the name must
    // now be that file, not one another program put under the source's name meanwhile.
    struct stat moved, named;
    if (fstat(files[i].Get(), &moved) != 0 || stat(move.destination.c_str(), &named) != 0 ||
        moved.st_dev != named.st_dev || moved.st_ino != named.st_ino)
      errors[i] = ESTALE;
    files[i].Reset();  // flushed already: closing can lose nothing
  }
  // The new names are on disk before anything records them.
  if (any && !SyncFolderOf(moves.front().destination)) {
    const int error = errno;
    for (int& move_error : errors)
      if (move_error == 0) move_error = error;
  }
  std::vector<Result<void, ReplaceFailure>> results;
  for (int error : errors)
    results.push_back(error == 0 ? Result<void, ReplaceFailure>() : CannotReplace(error));
  return results;
}

}  // namespace zb
