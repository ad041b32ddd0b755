#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"

namespace zb {
namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Closes every descriptor from 3 upwards except those in keep (sorted).
void CloseOtherDescriptors(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > first) close_range(first, fd - 1, 0);
    first = fd + 1;
  }
  close_range(first, ~0U, 0);
}

}  // namespace

std::string FindExecutable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsRegularFile(name) ? name : std::string();
  if (IsRegularFile(name)) return "./" + name;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate =
        (end == start ? std::string(".") : folders.substr(start, end - start)) + "/" + name;
    if (IsRegularFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

void StartProcess(const std::string& name, const ProcessOptions& options) {
  std::string path = FindExecutable(name);
  if (path.empty()) throw ProcessError("Executable not found: \"" + name + "\"");

  std::vector<std::string> words{name};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The program is started by a short-lived intermediate child, so that it is adopted by
  // init at once: it outlives the installer and never becomes our zombie.
  pid_t child = fork();
  if (child < 0) throw ProcessError("Failed to start \"" + name + "\"");
  if (child == 0) {
    if (fork() == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (options.stdin_fd >= 0 && dup2(options.stdin_fd, 0) < 0) _exit(127);
      for (int fd : options.inherit_fds) fcntl(fd, F_SETFD, 0);
      CloseOtherDescriptors(options.inherit_fds);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    _exit(0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, in_quotes = false;
  for (char c : command_line) {
    if (c == '"') {
      in_quotes = !in_quotes;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

bool AddExecutePermission(const std::string& file_name) {
  struct stat st;
  if (stat(file_name.c_str(), &st) != 0) return false;
  mode_t mask = umask(0);
  umask(mask);
  return chmod(file_name.c_str(), (st.st_mode & 07777) | (0111 & ~mask)) == 0;
}

}  // namespace zb
