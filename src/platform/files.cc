#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace zb {

void FileDescriptor::Reset(int fd) noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool FileDescriptor::Close() noexcept {
  int fd = Release();
  return fd < 0 || close(fd) == 0;
}

int FileDescriptor::Release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool FileExists(const std::string& file_name) {
  struct stat st;
  return stat(file_name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& file_name) {
  struct stat st;
  return stat(file_name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FileProblem(const std::string& what, const std::string& file_name, int error) {
  return what + " \"" + file_name + "\": " + std::strerror(error);
}

bool ReadWholeFile(const std::string& file_name, std::string& content) {
  FileDescriptor fd(open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) {
    if (errno == ENOENT) return false;
    throw FileError(FileProblem("Unable to open file", file_name, errno));
  }
  struct stat st;
  if (fstat(fd.Get(), &st) == 0 && st.st_size > 0) content.reserve(content.size() + st.st_size);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(FileProblem("Unable to read file", file_name, errno));
    if (n == 0) return true;
    content.append(buffer, n);
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

mode_t FileCreationMask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

namespace {

constexpr std::string_view kTemporaryInfix = ".zb-tmp.";
constexpr size_t kTemporaryRandomLength = 6;  // mkostemp's XXXXXX

std::string FolderOf(const std::string& file_name) {
  size_t slash = file_name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file_name.substr(0, slash);
}

}  // namespace

void ReplaceFile(const std::string& file_name, const std::function<bool(int fd)>& write,
                 mode_t new_file_mode) {
  struct stat old_state;
  mode_t mode = stat(file_name.c_str(), &old_state) == 0 ? old_state.st_mode & 07777
                                                          : new_file_mode & ~FileCreationMask();
  std::string temporary = file_name + std::string(kTemporaryInfix) + "XXXXXX";
  FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.IsOpen()) throw FileError(FileProblem("Unable to create file", file_name, errno));
  int error = 0;
  if (fchmod(fd.Get(), mode) != 0) error = errno;
  if (!error && !write(fd.Get())) error = errno ? errno : EIO;
  // The bytes reach the disk before the name does, so a power loss never leaves the new
  // name on an empty or partly written file.
  if (!error && fsync(fd.Get()) != 0) error = errno;
  if (!fd.Close() && !error) error = errno;
  if (!error && rename(temporary.c_str(), file_name.c_str()) != 0) error = errno;
  if (error) {
    unlink(temporary.c_str());
    throw FileError(FileProblem("Unable to write file", file_name, error));
  }
}

void ReplaceFileContent(const std::string& file_name, std::string_view content,
                        mode_t new_file_mode) {
  ReplaceFile(file_name, [content](int fd) { return WriteAll(fd, content); }, new_file_mode);
  if (!SyncFolderOf(file_name))
    throw FileError(FileProblem("Unable to write file", file_name, errno));
}

bool SyncFolderOf(const std::string& file_name) {
  FileDescriptor folder(open(FolderOf(file_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.IsOpen() && fsync(folder.Get()) == 0;
}

bool IsTemporaryFileName(std::string_view name) {
  size_t infix = name.rfind(kTemporaryInfix);
  return infix != std::string_view::npos && infix > 0 &&
         name.size() == infix + kTemporaryInfix.size() + kTemporaryRandomLength;
}

void RemoveTemporaryFiles(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    if (!IsTemporaryFileName(entry->d_name)) continue;
    // A file that cannot be deleted now is tried again by the next run.
    unlinkat(dirfd(dir.get()), entry->d_name, 0);
  }
}

}  // namespace zb
