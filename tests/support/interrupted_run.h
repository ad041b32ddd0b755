// Installer runs cut short at a chosen system call, and what the application folder must hold
// once the next run has ended. strace stops or kills the installer on entering the chosen
// call, before that call takes place; a trace of an identical whole run tells which call
// that is, because a silent run that fetches one file after the other makes the same calls in
// the same order every time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {

// A module the download server offers, and the application folder's copy before a run.
struct ModuleFile {
  std::string name;
  std::optional<std::string> version;  // the manifest's version text; none: no key
  std::string bytes;
  std::optional<std::string> before;  // the folder's file before the first run, if any
};

// What the server offers and what the application folder holds before the first run.
struct Scenario {
  std::vector<ModuleFile> modules;
  bool newer_installer = false;  // the server offers an installer newer than the folder's
  bool library_before = false;   // libmysqlclient.so is in the folder already
  std::optional<std::string> versions_before;  // uupdate.ini before the first run
  // Transfers at once (ZEMBRANT_PARALLEL). One after the other, a run makes the same calls
  // in the same order every time, which the kills at a chosen call rely on.
  int parallel = 1;
  // The release is signed by zembrant-publish, and runs verify it with the public key.
  bool with_key = false;
  // A module that a running program holds while InstallerRig::Hold says so: with the key, a
  // run then stages its download, and the next one installs it from there.
  std::string in_use;
};

// Reproducible bytes that no text file looks like.
std::string RandomBytes(size_t size, unsigned seed);

// One system call as `strace -f -y` logs it.
struct Call {
  pid_t pid = 0;
  std::string name;  // "rename"
  std::string text;  // the whole call: rename("uupdate.ini.aB3xYz", "uupdate.ini") = 0

  // The call without its result: rename("uupdate.ini.aB3xYz", "uupdate.ini")
  std::string Invocation() const {
    return text.substr(0, text.find_last_not_of(' ', text.rfind(" = ")) + 1);
  }
};

// A log of strace: the calls, and how the traced process ended.
struct Trace {
  std::vector<Call> calls;
  bool killed = false;   // it died of SIGKILL
  bool stopped = false;  // it was stopped by SIGSTOP
};
Trace ReadTrace(const std::filesystem::path& log);

// strace options that log to log every call that can change a file, and every execve.
std::vector<std::string> TraceOptions(const std::filesystem::path& log);
// The same, and signal ("SIGKILL", "SIGSTOP") is delivered on entering calls[index] in place
// of that call, which therefore does not take place.
std::vector<std::string> InterruptOptions(const std::vector<Call>& calls, size_t index,
                                          const std::string& signal,
                                          const std::filesystem::path& log);

// A moment of a run: the index of a call in its trace, if the run has that moment.
using Moment = std::function<std::optional<size_t>(const std::vector<Call>&)>;
// The nth call that writes into the application folder's file name or puts another file in
// its place (rename, link).
Moment NthChangeOf(const std::string& name, int n = 1);
// The call after the moment's call.
Moment RightAfter(Moment moment);

// The download server of one scenario, and the application folders it is played in.
class InstallerRig {
 public:
  explicit InstallerRig(Scenario scenario);

  // Writes what folder holds before the first run, the installer included.
  void Prepare(const std::filesystem::path& folder) const;
  // Starts folder's installer silently (or with arguments) without a display; under strace when
  // options are given.
  Process Start(const std::filesystem::path& folder,
                const std::vector<std::string>& strace_options = {},
                std::vector<std::string> arguments = {"-x", "1"}) const;
  // Prepares folder, runs the installer to its end under strace, expects the folder complete
  // and returns the calls.
  std::vector<Call> TraceWholeRun(const std::filesystem::path& folder) const;
  // Runs the installer in folder (prepared) to its end under strace, expecting status; the
  // calls.
  std::vector<Call> TraceRun(const std::filesystem::path& folder, int status) const;

  // Runs the scenario's module in_use in folder as a program, until the result goes.
  std::unique_ptr<RunningProgram> Hold(const std::filesystem::path& folder) const;
  // One run in folder (prepared) while in_use is held: it ends with status 2, its download
  // staged.
  void Stage(const std::filesystem::path& folder) const;

  // What an ended run leaves: the installer, the library and every module complete and
  // executable where they should be, uupdate.ini holding every module's manifest version,
  // the kept copy of each module updated from a recorded version holding its bytes before,
  // and no other file in the folder.
  void ExpectComplete(const std::filesystem::path& folder) const;
  // Every module that uupdate.ini records holds the server's bytes.
  void ExpectRecordedModulesComplete(const std::filesystem::path& folder) const;

 private:
  // Signs the release folder with a new key pair; the public key's line.
  std::string SignRelease(const std::filesystem::path& release) const;

  Scenario scenario_;
  TempDir work_;               // the restamped installers
  std::string installer_;      // the folder's installer before the first run
  std::string new_installer_;  // the one the server offers
  std::string public_key_;     // with_key: the line ZEMBRANT_PUBLIC_KEY takes
  TestHttpServer server_;
};

}  // namespace zb::test
