/*
 * Interrupts an installer run at a chosen system call and checks what it leaves in the application
 * folder. InstallerRig builds one release from its scenario, signs it if asked and loads it into a
 * local server; Prepare then fills a folder with the state before the run, and Start runs the
 * installer there, under strace when options are given. ReadTrace turns the log of a whole run
 * into a list of calls, a Moment finds an index in such a list, and InterruptOptions turns that
 * index into the options that interrupt another run at the same call. The Expect methods compare
 * the folder with the scenario.
 */
#include "tests/support/interrupted_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/run_program.h"

namespace zb::test {
namespace fs = std::filesystem;

namespace {

constexpr char kBase[] = "/download/linux/";
constexpr char kInstaller[] = "Zembrant_installer";
constexpr char kInstallerCopy[] = "Zembrant_installer_upd";
constexpr char kLibrary[] = "libmysqlclient.so";
constexpr char kVersions[] = "uupdate.ini";
// The release and a folder prepared with library_before hold these same bytes, so one check in
// ExpectComplete fits both cases.
const std::string kLibraryBytes = "client library";

// Every call that can change a file's content, name or mode, and execve (self-update).
constexpr char kTracedCalls[] =
    "trace=open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,truncate,"
    "fallocate,copy_file_range,sendfile,rename,renameat,renameat2,link,linkat,unlink,"
    "unlinkat,chmod,fchmod,fchmodat,fsync,fdatasync,sync_file_range,syncfs,execve";

// A copy of the built installer with the given FileVersion.
std::string Restamped(const fs::path& folder, const std::string& file_version) {
  // The version is part of the file name, so two stamped copies can lie in the same folder.
  fs::path target = folder / ("installer-" + file_version);
  ProgramResult result =
      RunProgram({ZB_RESTAMP, BuiltInstaller().string(), target.string(), file_version});
  if (result.status != 0) throw std::runtime_error("restamp failed: " + result.errors);
  return ReadFile(target);
}

// A module a with version 1.2 and a module b without one give "[VERSION]", "moduls=a;b" and
// "a=1.2" as the lines: b is listed but gets no version line.
std::string Manifest(const std::vector<ModuleFile>& modules) {
  std::string names, versions;
  for (const ModuleFile& module : modules) {
    names += (names.empty() ? "" : ";") + module.name;
    if (module.version) versions += module.name + "=" + *module.version + "\n";
  }
  return "[VERSION]\nmoduls=" + names + "\n" + versions;
}

void Write(const fs::path& file, const std::string& content, fs::perms mode) {
  WriteFile(file.string(), content);
  // Set explicitly, so that the mode does not depend on the umask of the test run.
  fs::permissions(file, mode);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLineStartingWith(const std::string& text, const std::string& start) {
  for (const std::string& line : Lines(text))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

// Puts a backslash before each special character, so libx.so becomes libx\.so and its dot matches
// nothing but a dot.
std::string EscapeForRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The file holds exactly expected (the sizes tell how it differs; the bytes may be binary).
void ExpectBytes(const fs::path& folder, const std::string& name, const std::string& expected) {
  std::string actual = ReadFile((folder / name).string());
  EXPECT_TRUE(actual == expected) << name << " holds " << actual.size() << " bytes"
                                  << (fs::exists(folder / name) ? "" : " (missing)")
                                  << " instead of the " << expected.size() << " expected";
}

void ExpectExecutable(const fs::path& folder, const std::string& name) {
  struct stat st;
  // The assertion leaves this function when the file is missing, since st would hold no mode to
  // look at.
  ASSERT_EQ(stat((folder / name).c_str(), &st), 0) << name << " is missing";
  EXPECT_TRUE(st.st_mode & S_IXUSR)
      << name << " is not executable: mode " << std::oct << (st.st_mode & 07777);
}

}  // namespace

// The generator's sequence is fixed by the C++ standard, so the same size and seed give the same
// bytes in each run.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

Trace ReadTrace(const fs::path& log) {
  // "1234 write(3</t/a>, ...) = 5" gives pid 1234, name write and the text from "write(" on. A
  // "<... write resumed>" line does not match, so a call that strace splits over two lines is
  // listed once.
  static const std::regex call(R"(^(\d+) +(\w+)\(.*)");
  Trace trace;
  std::smatch match;
  for (const std::string& line : Lines(ReadFile(log.string()))) {
    if (std::regex_match(line, match, call)) {
      trace.calls.push_back({std::stoi(match[1]), match[2], line.substr(match.position(2))});
    } else if (line.find("+++ killed by SIGKILL") != std::string::npos) {
      trace.killed = true;
    } else if (line.find("--- stopped by SIGSTOP") != std::string::npos) {
      trace.stopped = true;
    }
  }
  return trace;
}

std::vector<std::string> TraceOptions(const fs::path& log) {
  // -f follows threads and child processes, and -y prints the path behind each descriptor, which
  // the patterns of NthChangeOf rely on.
  return {"-f", "-y", "-o", log.string(), "-e", kTracedCalls};
}

std::vector<std::string> InterruptOptions(const std::vector<Call>& calls, size_t index,
                                          const std::string& signal, const fs::path& log) {
  // strace counts the calls of each name for each thread.
  const Call& target = calls.at(index);
  auto same = [&](const Call& call) { return call.pid == target.pid && call.name == target.name; };
  // Counts up to and including the target. For the calls 7 write, 7 fsync, 8 write, 7 write and
  // index 3 the result is 2, as the write of thread 8 is left out. at() above has already thrown
  // for an index outside the list. The index must not be that of the starting execve, for which
  // the count would drop to 0.
  auto when = std::count_if(calls.begin(), calls.begin() + index + 1, same);
  // strace logs the execve that starts the traced program, but does not count it for an
  // injection.
  if (target.name == "execve" && same(calls.front())) --when;
  std::vector<std::string> options = TraceOptions(log);
  // With an injected error strace does not let the real call run, so the signal arrives with the
  // change not yet made.
  options.insert(options.end(), {"-e", "inject=" + target.name + ":error=EINTR:signal=" + signal +
                                           ":when=" + std::to_string(when)});
  return options;
}

Moment NthChangeOf(const std::string& name, int n) {
  // Writing through a descriptor of the file (strace -y shows it as <path>), truncating it by
  // name, or putting another file in its place.
  std::string descriptor = "<[^>]*/" + EscapeForRegex(name) + ">";
  // The opening quote or a slash must come right before the name and the closing quote right after
  // it, so neither a longer file name nor a mere suffix matches.
  std::string path = R"("(\./|/[^"]*/)?)" + EscapeForRegex(name) + "\"";
  // The position of the argument matters: copy_file_range has its target descriptor third, and a
  // rename or link has the new name last. Thus rename("/t/a.tmp", "/t/a") counts as a change of a,
  // not of a.tmp.
  const std::string kinds[] = {
      R"(^(write|pwrite64|writev|pwritev|pwritev2|ftruncate|fallocate|sendfile)\(\d+)" +
          descriptor + ".*",
      R"(^copy_file_range\([^,]*, [^,]*, \d+)" + descriptor + ".*", R"(^truncate\()" + path + ".*",
      R"(^(rename|renameat|renameat2|link|linkat)\(.*, )" + path + R"((, \w+)?\) +=.*)"};
  std::string pattern;
  for (const std::string& kind : kinds) pattern += (pattern.empty() ? "" : "|") + kind;
  std::regex change(pattern);
  // The lambda holds its own copies of the regex and n, as it outlives this function. n counts
  // from 1; with fewer matching calls the result is nullopt.
  return [change, n](const std::vector<Call>& calls) -> std::optional<size_t> {
    int seen = 0;
    for (size_t i = 0; i < calls.size(); ++i)
      if (std::regex_match(calls[i].text, change) && ++seen == n) return i;
    return std::nullopt;
  };
}

// An interrupted call is not carried out, so a state in which the change has just been made needs
// the signal at the following call. There is no such moment when the change is the last call in
// the list. The next call may come from another thread.
Moment RightAfter(Moment moment) {
  return [moment](const std::vector<Call>& calls) -> std::optional<size_t> {
    std::optional<size_t> index = moment(calls);
    if (!index || *index + 1 >= calls.size()) return std::nullopt;
    return *index + 1;
  };
}

InstallerRig::InstallerRig(Scenario scenario) : scenario_(std::move(scenario)) {
  std::string offered_version = "0\n";  // lower than any installer's own
  if (scenario_.newer_installer) {
    // Both installers are stamped from the same build and differ in their version, so
    // ExpectComplete can tell by the bytes whether the replacement took place.
    installer_ = Restamped(work_.Path(), "20.10.31.0");
    new_installer_ = Restamped(work_.Path(), "20.11.5.0");
    offered_version = "201105.0\n";
  } else {
    installer_ = new_installer_ = ReadFile(BuiltInstaller().string());
  }
  const fs::path release = work_.Path("release");
  fs::create_directory(release);
  WriteFile((release / "version_zmb.html").string(), offered_version);
  WriteFile((release / kInstaller).string(), new_installer_);
  WriteFile((release / "version_zmb.ini").string(), Manifest(scenario_.modules));
  WriteFile((release / kLibrary).string(), kLibraryBytes);
  for (const ModuleFile& module : scenario_.modules)
    WriteFile((release / module.name).string(), module.bytes);
  // Signing has to come after the release files are written and before the loop below, which
  // serves whatever lies in the folder at that point.
  if (scenario_.with_key) {
    public_key_ = SignRelease(release);
  }
  for (const auto& entry : fs::directory_iterator(release))
    server_.SetFile(kBase + entry.path().filename().string(), ReadFile(entry.path().string()));
}

std::string InstallerRig::SignRelease(const fs::path& release) const {
  // The key files lie beside the release folder, not in it, so the secret key is neither signed
  // nor served.
  const std::string public_file = work_.Path("key.pub"), secret_file = work_.Path("key.key");
  MakeMinisignKeyPair(public_file, secret_file);
  ProgramResult signed_ = RunProgram({ZB_PUBLISH, "sign", "--key", secret_file, release.string()});
  if (signed_.status != 0) throw std::runtime_error("zembrant-publish sign: " + signed_.errors);
  return Lines(ReadFile(public_file)).at(1);  // after the comment
}

// Writes the starting state of a run. A library, version file or module without a "before" value
// is left out, and the run then has to install it afresh. The rig itself is unchanged, so it can
// prepare several folders.
void InstallerRig::Prepare(const fs::path& folder) const {
  constexpr fs::perms kExecutable = fs::perms(0755), kData = fs::perms(0644);
  Write(folder / kInstaller, installer_, kExecutable);
  if (scenario_.library_before) Write(folder / kLibrary, kLibraryBytes, kData);
  if (scenario_.versions_before) Write(folder / kVersions, *scenario_.versions_before, kData);
  for (const ModuleFile& module : scenario_.modules)
    if (module.before) Write(folder / module.name, *module.before, kExecutable);
}

Process InstallerRig::Start(const fs::path& folder, const std::vector<std::string>& strace_options,
                            std::vector<std::string> arguments) const {
  fs::path program = folder / kInstaller;
  if (!strace_options.empty()) {
    // Both insertions go to the front, so the second ends up first: strace, its options, the
    // installer's path, then the installer's own arguments.
    arguments.insert(arguments.begin(), program.string());
    arguments.insert(arguments.begin(), strace_options.begin(), strace_options.end());
    program = ZB_STRACE;
  }
  // Process removes a variable whose value is empty, so the installer finds no display, and no
  // public key from the environment when the scenario has none. The working directory is not the
  // application folder.
  return Process(program, arguments, fs::temp_directory_path(),
                 {{"DISPLAY", ""},
                  {"ZEMBRANT_SERVER", server_.Url()},
                  {"ZEMBRANT_PARALLEL", std::to_string(scenario_.parallel)},
                  {"ZEMBRANT_PUBLIC_KEY", public_key_}});
}

std::vector<Call> InstallerRig::TraceWholeRun(const fs::path& folder) const {
  Prepare(folder);
  std::vector<Call> calls = TraceRun(folder, 0);
  // Makes sure that the calls come from a run that did its whole job before a test picks a moment
  // among them.
  ExpectComplete(folder);
  return calls;
}

std::vector<Call> InstallerRig::TraceRun(const fs::path& folder, int status) const {
  // The log lies outside the application folder, because ExpectComplete would report it there as
  // an unexpected file.
  TempDir logs;
  fs::path log = logs.Path("whole_run.log");
  Process run = Start(folder, TraceOptions(log));
  // strace ends with the exit status of the program it traced, so this checks the installer's own
  // status. The log is complete only after this wait.
  EXPECT_EQ(run.WaitExit(std::chrono::seconds(30)), status) << run.Stderr();
  return ReadTrace(log).calls;
}

std::unique_ptr<RunningProgram> InstallerRig::Hold(const fs::path& folder) const {
  auto program = std::make_unique<RunningProgram>(folder / scenario_.in_use);
  EXPECT_TRUE(program->Running()) << scenario_.in_use << " does not run";
  return program;
}

void InstallerRig::Stage(const fs::path& folder) const {
  // Stays in scope until the end of the function, so the module is in use during the whole
  // installer run.
  std::unique_ptr<RunningProgram> held = Hold(folder);
  Process run = Start(folder);
  EXPECT_EQ(run.WaitExit(std::chrono::seconds(30)), 2) << run.Stderr();
  EXPECT_EQ(run.Stderr(), scenario_.in_use +
                              ": staged: the file is in use by a running program; it is "
                              "installed by the next run\n");
}

void InstallerRig::ExpectComplete(const fs::path& folder) const {
  // The names are compared as an exact set, so a leftover temporary file fails the check just as a
  // missing module does.
  std::set<std::string> expected = {kInstaller, kLibrary, kVersions, "Zembrant_installer.lock"};
  // What runs with the key record: the newest manifest accepted, the looks of the modules.
  if (scenario_.with_key) expected.insert({"signed_manifest.ini", "installed_files.ini"});
  for (const ModuleFile& module : scenario_.modules) expected.insert(module.name);
  // A module updated from a recorded version keeps the file it replaced, for --revert.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const ModuleFile& module : scenario_.modules) {
    const std::vector<std::string> recorded =
        scenario_.versions_before ? Lines(*scenario_.versions_before) : std::vector<std::string>{};
    if (module.before && module.version &&
        std::any_of(recorded.begin(), recorded.end(), [&](const std::string& line) {
          // With "a=1.0" recorded and version 1.2 released, the old bytes are expected in
          // a.zb-previous. With "a=1.2" recorded, or no line for a, no kept file is expected.
          return line.starts_with(module.name + "=") && line != module.name + "=" + *module.version;
        })) {
      kept.emplace_back(module.name + ".zb-previous", *module.before);
      expected.insert({kept.back().first, "kept_modules.ini"});
    }
  }
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    found.insert(entry.path().filename().string());
  // After a self-update the replacement copy stays until the installer proper starts again.
  if (scenario_.newer_installer && ReadFile((folder / kInstallerCopy).string()) == new_installer_)
    found.erase(kInstallerCopy);
  // The replacement copy was taken out of found only if its bytes are whole; a partly written one
  // is still in the set and fails here.
  EXPECT_EQ(found, expected) << "files in the application folder";

  for (const auto& [name, bytes] : kept) ExpectBytes(folder, name, bytes);
  ExpectBytes(folder, kInstaller, new_installer_);
  ExpectExecutable(folder, kInstaller);
  ExpectBytes(folder, kLibrary, kLibraryBytes);
  std::string versions = ReadFile((folder / kVersions).string());
  for (const ModuleFile& module : scenario_.modules) {
    ExpectBytes(folder, module.name, module.bytes);
    ExpectExecutable(folder, module.name);
    if (module.version) {
      // Whole lines are compared, so a recorded "a=1.20" does not pass for "a=1.2".
      auto lines = Lines(versions);
      EXPECT_TRUE(std::count(lines.begin(), lines.end(), module.name + "=" + *module.version))
          << "uupdate.ini lacks the version of " << module.name << ":\n"
          << versions;
    }
  }
}

// Checks a rule that holds for unfinished runs too: a module may be missing from uupdate.ini, but
// once it has a line there its file must hold the released bytes. The version in the line is not
// compared, so a line that came from versions_before counts as well.
void InstallerRig::ExpectRecordedModulesComplete(const fs::path& folder) const {
  std::string versions = ReadFile((folder / kVersions).string());
  for (const ModuleFile& module : scenario_.modules) {
    if (!HasLineStartingWith(versions, module.name + "=")) continue;
    SCOPED_TRACE(module.name + " is recorded as installed in uupdate.ini");
    ExpectBytes(folder, module.name, module.bytes);
  }
}

}  // namespace zb::test
