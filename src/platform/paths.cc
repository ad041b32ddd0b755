#include "platform/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace zb {

std::string ExecutableFile() {
  char buffer[PATH_MAX];
  if (realpath("/proc/self/exe", buffer)) return buffer;
  // A program whose file was replaced since it started (a self-update renamed a new
  // installer over it) still lives where that file was; the kernel names the old path with
  // this suffix.
  constexpr std::string_view kReplaced = " (deleted)";
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) == sizeof buffer) return {};
  std::string_view path(buffer, length);
  if (!path.ends_with(kReplaced)) return {};
  return std::string(path.substr(0, path.size() - kReplaced.size()));
}

std::string ExecutableDir() {
  std::string file = ExecutableFile();
  // For an empty path rfind gives npos, and npos + 1 wraps to 0, so the folder is empty too.
  return file.substr(0, file.rfind('/') + 1);
}

std::string ExecutableName() {
  std::string file = ExecutableFile();
  return file.substr(file.rfind('/') + 1);
}

std::string WithoutExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace zb
