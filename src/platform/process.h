// Starting other programs: no shell, no zombies, and no waiting but for a program run to
// its end within a bound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zb {

// The program file for name: name itself when it contains a "/", else a regular file of
// that name in the working directory, else the first one on PATH that may be executed.
// Empty when none is found.
std::string FindExecutable(const std::string& name);

struct ProcessOptions {
  std::vector<std::string> arguments;  // after the program name
  int stdin_fd = -1;                   // inherited standard input when -1
  std::vector<int> inherit_fds;        // further descriptors handed on under the same number
};

// Starts name (looked up with FindExecutable) without waiting for it. The child inherits the
// working directory, the environment and the standard handles, and outlives this process;
// it is never left behind as a zombie. Throws ProcessError("Executable not found: \"name\"")
// when no program file is found. False when the file was found but could not be executed
// (no execute permission, not a program).
[[nodiscard]] bool StartProcess(const std::string& name, const ProcessOptions& options = {});

// Replaces this process's program with path (no search), keeping the process id, the
// working directory, the environment, the standard handles and inherit_fds (under the same
// numbers). Returns only when that fails; this process then goes on as before.
void ReplaceProcess(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<int>& inherit_fds = {});

// How a program run by RunToEnd went.
struct ProgramRun {
  int exec_error = 0;      // not 0: the program could not be executed (an errno value)
  bool timed_out = false;  // still running at the bound: it was killed
  int exit_status = -1;    // when it was executed and exited
  int signal = 0;          // not 0: the signal that ended it
  std::string output;      // the start of its standard output ...
  std::string errors;      // ... and of its standard error (64 KiB of each at most)
};

// Runs path (no search) with arguments, standard input from /dev/null and no other
// descriptor of ours, captures its standard output and error and waits for its end for at
// most time_bound; a program still running then is killed. Throws ProcessError when no
// process can be made.
ProgramRun RunToEnd(const std::string& path, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds time_bound);

// True when the file has an execute permission bit for anyone.
[[nodiscard]] bool HasExecutePermission(const std::string& file_name);

// Adds execute permission for user, group and others, except the bits masked by the
// process's file-creation mask, as chmod +x does. False when the change fails.
[[nodiscard]] bool AddExecutePermission(const std::string& file_name);

}  // namespace zb
