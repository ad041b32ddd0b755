// A program that runs from a file of the test's (a copy of /bin/sleep), so that the file is
// "in use by a running program" for as long as this object lives.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace zb::test {

class RunningProgram {
 public:
  // Copies /bin/sleep to file (executable) and runs it until this object goes.
  explicit RunningProgram(const std::filesystem::path& file) {
    std::filesystem::copy_file("/bin/sleep", file,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(file, std::filesystem::perms(0755));
    pid_ = fork();
    if (pid_ == 0) {
      execl(file.c_str(), "program", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Running means the exec is done: the process runs the file, not the test binary.
    const std::string exe_link = "/proc/" + std::to_string(pid_) + "/exe";
    for (int i = 0; i < 1000 && !running_; ++i) {
      std::error_code ignored;
      running_ = std::filesystem::read_symlink(exe_link, ignored) == file;
      if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~RunningProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool Running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace zb::test
