/*
 * Starts a program found on PATH, collects its standard output and standard error through two
 * pipes, and reports how it ended. The pipes are drained until both are closed, and only then is
 * the child waited for, so a ProgramResult holds all that was read before the end.
 * MakeMinisignKeyPair uses the same path and turns a failure into an exception.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace zb::test {

ProgramResult RunProgram(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw std::invalid_argument("RunProgram: no program");
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("RunProgram: pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("RunProgram: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made on descriptors 1 and 2 lose the close-on-exec flag, while the four pipe
  // descriptors keep it, so the program inherits just its standard streams.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends before reading: while it held one, read would never
  // return 0 and the loop below would not end. After a failed spawn both pipes are at their end at
  // once.
  close(out[1]);
  close(err[1]);

  ProgramResult result;
  // Both pipes are read together, so a child that fills one while we wait on the other
  // never blocks.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.output, &result.errors};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read below then returns 0 and closes that
      // pipe.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  if (spawned != 0) {
    result.errors = "cannot start " + arguments[0];
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void MakeMinisignKeyPair(const std::string& public_file, const std::string& secret_file) {
  const ProgramResult made =
      RunProgram({"minisign", "-G", "-W", "-p", public_file, "-s", secret_file});
  if (made.status != 0) throw std::runtime_error("minisign -G: " + made.errors);
}

}  // namespace zb::test
