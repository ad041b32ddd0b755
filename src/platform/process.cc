#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {
namespace {

// close_range(2), called through the system call since the C library has it only from 2.34
// on. It fails (ENOSYS) on kernels before 5.9, and with this flag (EINVAL) before 5.11; the
// callers then go through the descriptors one by one.
constexpr unsigned kCloseRangeCloseOnExec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
int CloseRange(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(syscall(__NR_close_range, first, last, flags));
}

// In the child between fork and exec: closes every descriptor from 3 upwards except those
// in keep (sorted beforehand, since nothing may be allocated here).
void CloseOtherDescriptors(const std::vector<int>& keep) {
  unsigned first = 3;
  auto close_from_to = [](unsigned from, unsigned to) {
    if (CloseRange(from, to, 0) == 0) return;
    unsigned last = std::min<unsigned>(to, static_cast<unsigned>(sysconf(_SC_OPEN_MAX)));
    for (unsigned fd = from; fd <= last; ++fd) close(fd);
  };
  for (int fd : keep) {
    if (fd < 3 || static_cast<unsigned>(fd) < first) continue;
    if (static_cast<unsigned>(fd) > first) close_from_to(first, fd - 1);
    first = fd + 1;
  }
  close_from_to(first, ~0U);
}

void WaitFor(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string FindExecutable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsRegularFile(name) ? name : std::string();
  // A file in the working directory is taken as it is; one on PATH only when it can run,
  // so a stray file of that name early on PATH does not hide the program.
  if (IsRegularFile(name)) return "./" + name;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate =
        (end == start ? std::string(".") : folders.substr(start, end - start)) + "/" + name;
    if (IsRegularFile(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

bool StartProcess(const std::string& name, const ProcessOptions& options) {
  std::string path = FindExecutable(name);
  if (path.empty()) throw ProcessError("Executable not found: \"" + name + "\"");

  std::vector<std::string> words{name};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The started program's error number comes back through this pipe when exec fails; a
  // successful exec closes it.
  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) throw ProcessError("Failed to start \"" + name + "\"");
  FileDescriptor report_in(report_fds[0]), report_out(report_fds[1]);
  std::vector<int> keep = options.inherit_fds;
  keep.push_back(report_out.Get());
  std::sort(keep.begin(), keep.end());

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
      CloseOtherDescriptors(keep);
      execv(path.c_str(), argv.data());
      int error = errno;
      // Nothing more can be done when the report itself fails: the caller then sees a start.
      std::ignore = write(report_out.Get(), &error, sizeof error);
      _exit(127);
    }
    _exit(0);
  }
  report_out.Reset();
  WaitFor(child);
  int error = 0;
  ssize_t n;
  while ((n = read(report_in.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

void ReplaceProcess(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<int>& inherit_fds) {
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Our own descriptors (the display connection, sockets) do not pass to the new program;
  // marking them close-on-exec keeps them usable should the exec fail.
  if (CloseRange(3, ~0U, kCloseRangeCloseOnExec) != 0) {
    for (int fd = 3; fd < sysconf(_SC_OPEN_MAX); ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (int fd : inherit_fds) fcntl(fd, F_SETFD, 0);
  std::fflush(nullptr);
  execv(path.c_str(), argv.data());
  for (int fd : inherit_fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool HasExecutePermission(const std::string& file_name) {
  struct stat st;
  return stat(file_name.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

bool AddExecutePermission(const std::string& file_name) {
  struct stat st;
  if (stat(file_name.c_str(), &st) != 0) return false;
  return chmod(file_name.c_str(), (st.st_mode & 07777) | (0111 & ~FileCreationMask())) == 0;
}

}  // namespace zb
