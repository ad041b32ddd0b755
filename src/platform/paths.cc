/*
 * Locates the running program through /proc/self/exe and cuts folder, name and extension out of
 * paths.
 */
#include "platform/paths.h"

#include <climits>
#include <cstdlib>

namespace zb {

std::string ExecutableFile() {
  char buffer[PATH_MAX];
  if (!realpath("/proc/self/exe", buffer)) return {};
  return buffer;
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
