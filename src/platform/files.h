// Files: one owner for every descriptor, whole-file reads, and writing whole files so that
// a failure never leaves a half-written one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

// Owns one file descriptor and closes it when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  // Closes the descriptor held so far and takes fd.
  void Reset(int fd = -1) noexcept;
  // Closes the descriptor now; false (with errno set) when close reports an error, as it
  // does for a write the file system could not complete.
  [[nodiscard]] bool Close() noexcept;
  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() noexcept;

 private:
  int fd_;
};

// Something (anything but a folder) of that name exists.
[[nodiscard]] bool FileExists(const std::string& file_name);

// A regular file (not a folder or device) of that name exists.
[[nodiscard]] bool IsRegularFile(const std::string& file_name);

// What tells one content of a file from another without reading it: which file (device and
// inode), its size, and when its content and its inode last changed. Any write changes the
// inode's change time to the current time, which no program can set back; two writes within
// one tick of the file system's clock can still leave equal stamps (see IsSettledStamp).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  explicit FileStamp(const struct stat& st);
  bool operator==(const FileStamp& other) const;
};

// The stamp of the file of that name; nullopt (errno set) when it cannot be had.
std::optional<FileStamp> StampOf(const std::string& file_name);

// True when every later write to the file must change stamp: its times lie further back than
// the coarsest tick of file time stamps before checked_at, a time taken (CLOCK_REALTIME)
// before the stamp was. A write within that tick may keep the stamp; then only the content
// tells.
bool IsSettledStamp(const FileStamp& stamp, const timespec& checked_at);

// Reads the whole file into content (appending). False when it does not exist; throws
// FileError when it exists but cannot be read.
[[nodiscard]] bool ReadWholeFile(const std::string& file_name, std::string& content);

// The parts of ReadWholeFile. OpenToRead gives an unopened descriptor when the file does not
// exist and throws FileError when it exists but cannot be opened; ReadRest appends what
// follows fd's offset to content and throws FileError (naming file_name) when that fails.
FileDescriptor OpenToRead(const std::string& file_name);
void ReadRest(int fd, const std::string& file_name, std::string& content);

// True when the file open as fd holds exactly content (read with pread: fd's offset stays).
[[nodiscard]] bool FileHolds(int fd, std::string_view content);

// Writes all of data to fd; false (with errno set) on failure.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// The new content of a file, written to a temporary file beside it that takes its name only
// when complete; until then, and when it never is, file_name stays as it was. The temporary
// file is deleted unless Commit renamed it.
class FileReplacement {
 public:
  // Creates the temporary file, with the owner, group (as KeepOwner) and permission bits of
  // an existing file_name, or else new_file_mode & ~umask. Throws FileError.
  explicit FileReplacement(std::string file_name, mode_t new_file_mode = 0666);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Where the new content goes.
  int Fd() const { return fd_.Get(); }
  // Flushes the new content to disk, then renames it over file_name, so a kill or a power
  // loss at any moment leaves the old or the new content, never a mixture. The folder is not
  // flushed. Throws FileError.
  void Commit() { Rename(true); }
  // Renames it over file_name without flushing it first: only for a file that is flushed and
  // renamed again before anything relies on it (until then a power loss may leave the new
  // name on a partly written file). Throws FileError.
  void CommitUnflushed() { Rename(false); }
  // Gives up the new content after a failed write: deletes it and throws FileError with
  // error.
  [[noreturn]] void ThrowWriteError(int error);

 private:
  void Rename(bool flush);

  std::string file_name_;
  std::string temporary_;
  FileDescriptor fd_;
  bool committed_ = false;
};

// Replaces file_name with the bytes that write puts into a descriptor, through a
// FileReplacement: a kill or a power loss at any moment leaves the old or the new content.
// write returns false (errno set) on failure. Throws FileError; the old file then stays as
// it was. The folder is not flushed: call SyncFolderOf when a later step must not reach the
// disk before the new name does.
void ReplaceFile(const std::string& file_name, const std::function<bool(int fd)>& write,
                 mode_t new_file_mode = 0666);

// ReplaceFile with content, then the folder flushed too.
void ReplaceFileContent(const std::string& file_name, std::string_view content,
                        mode_t new_file_mode = 0666);

// Gives the new file open as fd the owner and group of old, the file it takes the place of,
// as far as this process may: root gives both; another process only a group it belongs to,
// and leaves the rest as it was made. A set-user-ID or set-group-ID bit is cleared by the
// change, so the file's mode is set after this. Never fails.
void KeepOwner(int fd, const struct stat& old);

// Flushes the folder that holds file_name, so that its entries (a rename, a new file) are on
// disk. False when that fails.
[[nodiscard]] bool SyncFolderOf(const std::string& file_name);

// Flushes each of the files to disk, as fsync does, all at once: the file system then writes
// them in a few journal commits instead of one per file. Whether each one's flush worked, in
// order.
std::vector<bool> SyncFiles(const std::vector<int>& fds);

// A name for a temporary file beside file_name, "<file_name>.zb-tmp.XXXXXX" with six random
// letters and digits: try another when it is taken.
std::string TemporaryFileName(const std::string& file_name);

// True for the name of a temporary file that ReplaceFile makes ("<name>.zb-tmp.XXXXXX").
[[nodiscard]] bool IsTemporaryFileName(std::string_view name);

// Deletes the temporary files that an interrupted ReplaceFile left in folder.
void RemoveTemporaryFiles(const std::string& folder);

// The process's file-creation mask (umask), read without changing it for good.
mode_t FileCreationMask();

// "<what> "<file_name>": <system's text for error>", the text of every FileError.
std::string FileProblem(const std::string& what, const std::string& file_name, int error);

}  // namespace zb
