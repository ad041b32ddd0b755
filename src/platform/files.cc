#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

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

FileStamp::FileStamp(const struct stat& st)
    : device(st.st_dev),
      inode(st.st_ino),
      size(st.st_size),
      modified(st.st_mtim),
      changed(st.st_ctim) {}

bool FileStamp::operator==(const FileStamp& other) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == other.device && inode == other.inode && size == other.size &&
         same(modified, other.modified) && same(changed, other.changed);
}

std::optional<FileStamp> StampOf(const std::string& file_name) {
  struct stat st;
  if (stat(file_name.c_str(), &st) != 0) return std::nullopt;
  return FileStamp(st);
}

bool IsSettledStamp(const FileStamp& stamp, const timespec& checked_at) {
  // File times come from the kernel's coarse clock, which lags by up to one tick; file
  // systems that keep whole (FAT: even) seconds only show it by times without a fraction.
  static const long tick_ns = [] {
    timespec resolution{};
    clock_getres(CLOCK_REALTIME_COARSE, &resolution);
    return resolution.tv_sec > 0 ? 1'000'000'000L : resolution.tv_nsec;
  }();
  const bool whole_seconds = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
  const int64_t margin_ns = whole_seconds ? 2'000'000'000 + tick_ns : 10'000'000 + 2 * tick_ns;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  const int64_t latest = std::max(ns(stamp.modified), ns(stamp.changed));
  return latest < ns(checked_at) - margin_ns;
}

FileDescriptor OpenToRead(const std::string& file_name) {
  FileDescriptor fd(open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen() && errno != ENOENT)
    throw FileError(FileProblem("Unable to open file", file_name, errno));
  return fd;
}

void ReadRest(int fd, const std::string& file_name, std::string& content) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(content.size() + st.st_size);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(FileProblem("Unable to read file", file_name, errno));
    if (n == 0) return;
    content.append(buffer, n);
  }
}

bool ReadWholeFile(const std::string& file_name, std::string& content) {
  FileDescriptor fd = OpenToRead(file_name);
  if (!fd.IsOpen()) return false;
  ReadRest(fd.Get(), file_name, content);
  return true;
}

bool FileHolds(int fd, std::string_view content) {
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return static_cast<size_t>(offset) == content.size();
    if (static_cast<size_t>(offset + n) > content.size() ||
        content.compare(offset, n, std::string_view(buffer, n)) != 0)
      return false;
    offset += n;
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
constexpr size_t kTemporaryRandomLength = 6;  // letters and digits that make the name unique

std::string FolderOf(const std::string& file_name) {
  size_t slash = file_name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file_name.substr(0, slash);
}

}  // namespace

std::string TemporaryFileName(const std::string& file_name) {
  static thread_local std::mt19937 random(std::random_device{}());
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = file_name + std::string(kTemporaryInfix);
  for (size_t i = 0; i < kTemporaryRandomLength; ++i) name += kLetters[random() % kLetters.size()];
  return name;
}

FileReplacement::FileReplacement(std::string file_name, mode_t new_file_mode)
    : file_name_(std::move(file_name)) {
  struct stat old_state;
  const bool replacing = stat(file_name_.c_str(), &old_state) == 0;
  // A new file is created with new_file_mode, which the system narrows by the file-creation
  // mask; a replacement gets exactly the bits of the file it replaces.
  do {
    temporary_ = TemporaryFileName(file_name_);
    // Open for reading too, so that the new content can be written through a mapping.
    fd_.Reset(open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                   replacing ? 0600 : new_file_mode & 0777));
  } while (!fd_.IsOpen() && errno == EEXIST);
  if (!fd_.IsOpen()) throw FileError(FileProblem("Unable to create file", file_name_, errno));
  if (replacing) KeepOwner(fd_.Get(), old_state);
  if (replacing && fchmod(fd_.Get(), old_state.st_mode & 07777) != 0) ThrowWriteError(errno);
}

FileReplacement::~FileReplacement() {
  if (!committed_) unlink(temporary_.c_str());
}

void FileReplacement::ThrowWriteError(int error) {
  fd_.Reset();
  unlink(temporary_.c_str());
  committed_ = true;  // nothing left to delete
  throw FileError(FileProblem("Unable to write file", file_name_, error));
}

void FileReplacement::Rename(bool flush) {
  // The bytes reach the disk before the name does, so a power loss never leaves the new
  // name on an empty or partly written file.
  if (flush && fsync(fd_.Get()) != 0) ThrowWriteError(errno);
  if (!fd_.Close()) ThrowWriteError(errno);
  if (rename(temporary_.c_str(), file_name_.c_str()) != 0) ThrowWriteError(errno);
  committed_ = true;
}

void ReplaceFile(const std::string& file_name, const std::function<bool(int fd)>& write,
                 mode_t new_file_mode) {
  FileReplacement replacement(file_name, new_file_mode);
  if (!write(replacement.Fd())) replacement.ThrowWriteError(errno ? errno : EIO);
  replacement.Commit();
}

void ReplaceFileContent(const std::string& file_name, std::string_view content,
                        mode_t new_file_mode) {
  ReplaceFile(
      file_name, [content](int fd) { return WriteAll(fd, content); }, new_file_mode);
  if (!SyncFolderOf(file_name))
    throw FileError(FileProblem("Unable to write file", file_name, errno));
}

void KeepOwner(int fd, const struct stat& old) {
  struct stat made;
  if (fstat(fd, &made) != 0 || (made.st_uid == old.st_uid && made.st_gid == old.st_gid)) return;
  if (fchown(fd, old.st_uid, old.st_gid) == 0) return;
  // Not root: the owner stays this process's user, and the group is kept where it may be.
  if (made.st_gid != old.st_gid) std::ignore = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

bool SyncFolderOf(const std::string& file_name) {
  FileDescriptor folder(open(FolderOf(file_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.IsOpen() && fsync(folder.Get()) == 0;
}

std::vector<bool> SyncFiles(const std::vector<int>& fds) {
  // A file system groups the flushes that wait at the same time into one journal commit and
  // one flush of the disk's cache, so many files are flushed from several threads at once. A
  // few are flushed here, in order: threads would cost about what they save, and the tests
  // that stop a run at a chosen call count on the calls of a small run keeping their order.
  constexpr size_t kFewFiles = 8;
  constexpr size_t kMostThreads = 16;
  std::vector<char> synced(fds.size(), false);
  std::atomic<size_t> next = 0;
  auto flush = [&] {
    for (size_t i; (i = next++) < fds.size();) synced[i] = fsync(fds[i]) == 0;
  };
  {
    std::vector<std::jthread> helpers;  // joined at the end of this block
    try {
      while (fds.size() > kFewFiles && helpers.size() + 1 < std::min(fds.size(), kMostThreads))
        helpers.emplace_back(flush);
    } catch (const std::system_error&) {
      // Fewer threads share the work.
    }
    flush();
  }
  return std::vector<bool>(synced.begin(), synced.end());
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
