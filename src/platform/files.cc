#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace zb {

bool IsRegularFile(const std::string& file_name) {
  struct stat st;
  return stat(file_name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

void ReplaceFileContent(const std::string& file_name, std::string_view content,
                        mode_t new_file_mode) {
  struct stat old_state;
  bool exists = stat(file_name.c_str(), &old_state) == 0;
  std::string temporary = file_name + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    throw FileError("Unable to create file \"" + file_name + "\": " + std::strerror(errno));
  }
  mode_t mode = old_state.st_mode & 07777;
  if (!exists) {
    mode_t mask = umask(0);
    umask(mask);
    mode = new_file_mode & ~mask;
  }
  int error = 0;
  if (fchmod(fd, mode) != 0) error = errno;
  if (!error && !WriteAll(fd, content)) error = errno;
  if (!error && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && !error) error = errno;
  if (!error && rename(temporary.c_str(), file_name.c_str()) != 0) error = errno;
  if (error) {
    unlink(temporary.c_str());
    throw FileError("Unable to write file \"" + file_name + "\": " + std::strerror(error));
  }
}

}  // namespace zb
