// Starting other programs: no shell, no waiting, no zombies.
#pragma once

#include <string>
#include <vector>

namespace zb {

// The program file for name: name itself when it contains a "/", else the first of the
// working directory and the folders of PATH that holds a regular file of that name.
// Empty when none is found.
std::string FindExecutable(const std::string& name);

struct ProcessOptions {
  std::vector<std::string> arguments;  // after the program name
  int stdin_fd = -1;                    // inherited standard input when -1
  std::vector<int> inherit_fds;         // further descriptors handed on under the same number
};

// Starts name (looked up with FindExecutable) without waiting for it. The child inherits the
// working directory, the environment and the standard handles, and outlives this process;
// it is never left behind as a zombie. Throws ProcessError("Executable not found: \"name\"")
// when no program file is found.
void StartProcess(const std::string& name, const ProcessOptions& options = {});

// Splits a command line at blanks into words; double quotes group words ("a b" is one word).
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// Adds execute permission for user, group and others, except the bits masked by the
// process's file-creation mask, as chmod +x does. False when the change fails.
bool AddExecutePermission(const std::string& file_name);

}  // namespace zb
