// Running a command-line tool (openssl, curl ...) to the end and keeping what it printed.
#pragma once

#include <string>
#include <vector>

namespace zb::test {

struct ProgramResult {
  int status = -1;     // exit status; -1 when it was killed by a signal or could not start
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs arguments[0] (looked up on PATH) with the other arguments, no shell, standard input
// from /dev/null, and waits for it to end.
ProgramResult RunProgram(const std::vector<std::string>& arguments);

// A new minisign key pair without a password (minisign -G -W); throws std::runtime_error
// with minisign's words when it cannot be made.
void MakeMinisignKeyPair(const std::string& public_file, const std::string& secret_file);

}  // namespace zb::test
