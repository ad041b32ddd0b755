#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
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

ProgramRun RunToEnd(const std::string& path, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds time_bound) {
  const auto deadline = std::chrono::steady_clock::now() + time_bound;
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const auto fail = [&path] { return ProcessError("Failed to start \"" + path + "\""); };
  // Standard output, standard error, and the error number of a failed exec (closed by a
  // successful one).
  int fds[3][2];
  for (int i = 0; i < 3; ++i) {
    if (pipe2(fds[i], O_CLOEXEC) != 0) {
      for (int j = 0; j < i; ++j) close(fds[j][0]), close(fds[j][1]);
      throw fail();
    }
  }
  FileDescriptor out_in(fds[0][0]), out_out(fds[0][1]), err_in(fds[1][0]), err_out(fds[1][1]),
      report_in(fds[2][0]), report_out(fds[2][1]);
  FileDescriptor null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.IsOpen()) throw fail();
  std::vector<int> keep{report_out.Get()};

  pid_t child = fork();
  if (child < 0) throw fail();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(null.Get(), 0) < 0 || dup2(out_out.Get(), 1) < 0 || dup2(err_out.Get(), 2) < 0)
      _exit(127);
    CloseOtherDescriptors(keep);
    execv(path.c_str(), argv.data());
    int error = errno;
    std::ignore = write(report_out.Get(), &error, sizeof error);
    _exit(127);
  }
  out_out.Reset();
  err_out.Reset();
  report_out.Reset();

  ProgramRun run;
  constexpr size_t kKept = 64 * 1024;
  struct pollfd polls[2] = {{out_in.Get(), POLLIN, 0}, {err_in.Get(), POLLIN, 0}};
  std::string* texts[2] = {&run.output, &run.errors};
  int open_pipes = 2;
  // Until both pipes are closed (a program that leaves a child holding them is ended at the
  // bound all the same).
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    int ready = poll(polls, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        polls[i].fd = -1;
        --open_pipes;
      } else if (texts[i]->size() < kKept) {
        texts[i]->append(buffer, std::min<size_t>(n, kKept - texts[i]->size()));
      }
    }
  }
  // The pipes closed: the program has ended or is about to (or left a child holding them
  // and goes on: it is given until the bound).
  int status = 0;
  pid_t ended = 0;
  while (!run.timed_out) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended > 0 || (ended < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (run.timed_out) {
    kill(child, SIGKILL);
    WaitFor(child);
    return run;
  }
  ssize_t n;
  while ((n = read(report_in.Get(), &run.exec_error, sizeof run.exec_error)) < 0 &&
         errno == EINTR) {
  }
  if (n != sizeof run.exec_error) run.exec_error = 0;
  if (run.exec_error != 0 || ended <= 0) return run;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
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
