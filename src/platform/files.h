// Files: one owner for every descriptor, whole-file reads, and writing whole files so that
// a failure never leaves a half-written one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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

// Reads the whole file into content (appending). False when it does not exist; throws
// FileError when it exists but cannot be read.
[[nodiscard]] bool ReadWholeFile(const std::string& file_name, std::string& content);

// Writes all of data to fd; false (with errno set) on failure.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// Replaces file_name's content: the text goes to a temporary file beside it, which is then
// renamed over it. An existing file keeps its permission bits; a new one gets
// new_file_mode & ~umask. Throws FileError; on failure the old file stays as it was.
void ReplaceFileContent(const std::string& file_name, std::string_view content,
                        mode_t new_file_mode = 0666);

// The process's file-creation mask (umask), read without changing it for good.
mode_t FileCreationMask();

// "<what> "<file_name>": <system's text for error>", the text of every FileError.
std::string FileProblem(const std::string& what, const std::string& file_name, int error);

}  // namespace zb
