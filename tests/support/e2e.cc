/*
 * Drives real programs from a test the way a user would and cleans up after them. VirtualDisplay
 * sends its window, key and click requests through Run, which builds a shell command, and Capture
 * returns what that command printed, so a failed command looks like empty output. Waiting is done
 * by polling with Eventually. Process forks the program, and WaitExit stores the exit status once,
 * which also tells the destructor whether the process still has to be killed and reaped. Temporary
 * folders and files belong to the object that made them and go in its destructor.
 */
#include "tests/support/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zb::test {
namespace fs = std::filesystem;

namespace {

// mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string.
// The caller owns the new directory and must remove it.
fs::path MakeTempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string Capture(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  pclose(pipe);
  return output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Makes text one shell word. A quote inside closes the word, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // Xvfb picks a free display number itself and writes it to this pipe once it accepts
  // connections, so reading it both names the server and waits for its start.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached when execlp failed. _exit leaves the exit handlers and buffered output inherited
    // from the test process alone.
    _exit(127);
  }
  // Without this close the parent would itself hold the write end open, and the read loop would
  // block forever if Xvfb ended without writing a number.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string VirtualDisplay::Run(const std::string& command) const {
  return Capture("DISPLAY=" + name_ + " " + command + " 2>/dev/null");
}

std::vector<std::string> VirtualDisplay::VisibleWindows(const std::string& title_regex) const {
  return Lines(Run("xdotool search --onlyvisible --name " + Quote(title_regex)));
}

std::string VirtualDisplay::WaitForWindow(const std::string& title_regex,
                                          std::chrono::milliseconds timeout,
                                          const std::string& except) const {
  std::string found;
  Eventually(
      [&] {
        // When several windows match, the last one listed wins. If none does before the timeout,
        // found stays empty.
        for (const std::string& window : VisibleWindows(title_regex))
          if (window != except) found = window;
        return !found.empty();
      },
      timeout);
  return found;
}

std::string VirtualDisplay::WindowTitle(const std::string& window) const {
  auto lines = Lines(Run("xdotool getwindowname " + window));
  return lines.empty() ? "" : lines.front();
}

std::string VirtualDisplay::MessageText(const std::string& dialog) const {
  std::string text;
  // Tab moves the focus from widget to widget until a label selects its text; the limit of six
  // ends the search in a dialog that has no such label.
  for (int tab = 0; tab < 6 && text.empty(); ++tab) {
    Key(dialog, "Tab");
    text = Run("xclip -o -selection primary");
  }
  return text;
}

void VirtualDisplay::Click(const std::string& window, int x, int y) const {
  Run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " sleep 0.2 click 1");
}

void VirtualDisplay::Key(const std::string& window, const std::string& key) const {
  // The key goes to the focused window as if typed (XTest): naming the window would make
  // xdotool fail between press and release when the key closes it, leaving the key held
  // down in the server, where it repeats into the next test's windows.
  Run("xdotool windowfocus --sync " + window + " key " + key);
}

void VirtualDisplay::Screenshot(const fs::path& file) const {
  fs::create_directories(file.parent_path());
  Run("import -window root " + Quote(file.string()));
}

WindowTexts::WindowTexts() : folder_(MakeTempDir("zb_texts_")) {}

WindowTexts::~WindowTexts() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::map<std::string, std::string> WindowTexts::Env() const {
  return {{"GTK_MODULES", ZB_WINDOW_TEXT_PROBE}, {"ZB_WINDOW_TEXTS", (folder_ / "texts").string()}};
}

std::vector<std::string> WindowTexts::Shown(const std::string& bar) const {
  std::ifstream in(folder_ / "texts");
  std::stringstream texts;
  texts << in.rdbuf();
  // Whole lines only: the module may be writing the last one.
  std::vector<std::string> shown;
  // The tab in the prefix keeps ProgressBar1 from also matching the lines of ProgressBar10.
  const std::string all = texts.str(), prefix = bar + "\t";
  // The loop needs a newline to go on, so with "ProgressBar1\t50%\nProgressBar1\t6" it returns
  // just "50%". A file that does not exist yet gives an empty list.
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = all.substr(start, end - start);
    if (line.starts_with(prefix)) shown.push_back(line.substr(prefix.size()));
  }
  return shown;
}

std::string WindowTexts::Current(const std::string& bar) const {
  std::vector<std::string> shown = Shown(bar);
  return shown.empty() ? "" : shown.back();
}

AppFolder::AppFolder(const std::string& installer_name)
    : path_(MakeTempDir("zb_app_")), installer_name_(installer_name) {
  fs::copy_file(BuiltInstaller(), Installer());
  fs::permissions(Installer(), fs::perms(0755));
}

// The processes must be found before the folder is removed, because ProcessesRunningFrom resolves
// the folder's path and throws when it is gone.
AppFolder::~AppFolder() {
  // Programs started from the folder (a replacement installer, a stand-in application)
  // go with it.
  for (pid_t pid : ProcessesRunningFrom(path_)) kill(pid, SIGKILL);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void AppFolder::Write(const std::string& name, const std::string& content, unsigned mode) const {
  // The temporary stream closes at the end of this statement, so the content is on file, and the
  // file no longer open for writing, before a test runs it.
  std::ofstream(path_ / name, std::ios::binary) << content;
  fs::permissions(path_ / name, fs::perms(mode));
}

std::string AppFolder::Read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool AppFolder::Exists(const std::string& name) const { return fs::exists(path_ / name); }

Process::Process(const fs::path& program, const std::vector<std::string>& arguments,
                 const fs::path& working_dir, const std::map<std::string, std::string>& env) {
  char pattern[] = "/tmp/zb_stderr_XXXXXX";
  int err = mkstemp(pattern);
  stderr_file_ = pattern;
  char out_pattern[] = "/tmp/zb_stdout_XXXXXX";
  int out = mkstemp(out_pattern);
  stdout_file_ = out_pattern;
  pid_ = fork();
  if (pid_ == 0) {
    // The program leads a process group of its own, so the destructor can also reach the children
    // it started.
    setpgid(0, 0);
    // Status 126 from WaitExit can thus mean a bad working directory, and 127 a program that could
    // not be executed.
    if (chdir(working_dir.c_str()) != 0) _exit(126);
    for (const auto& [key, value] : env) {
      if (value.empty()) {
        unsetenv(key.c_str());
      } else {
        setenv(key.c_str(), value.c_str(), 1);
      }
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of words, which must not change from here on.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(err);
  close(out);
}

Process::~Process() {
  // An unset status_ means the process was not reaped, so its pid cannot belong to another process
  // yet.
  if (!status_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    // Covers a child that has not reached setpgid, when the group kill finds no group.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove(stderr_file_, ignored);
  fs::remove(stdout_file_, ignored);
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  Eventually(
      [&] {
        // wait4 reaps the process and can report its end just once; later calls answer from
        // status_.
        if (status_) return true;
        int status;
        rusage usage{};
        if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          peak_resident_bytes_ = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // KiB
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

// Even with a zero timeout Eventually tests its condition once, so this call reaps a process that
// has ended.
bool Process::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

std::string Process::Stderr() const {
  std::ifstream in(stderr_file_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Process::Stdout() const {
  std::ifstream in(stdout_file_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ServedName(const fs::path& folder, const std::string& module) {
  // With "[CONTENT]" followed by "a.so=a.so.17", module a.so gives "a.so.17". Lines in other
  // sections are skipped, and a missing manifest gives the module's own name.
  std::ifstream manifest(folder / "version_zmb.ini");
  bool in_content = false;
  for (std::string line; std::getline(manifest, line);) {
    if (line.starts_with("[")) {
      in_content = line == "[CONTENT]";
    } else if (in_content && line.starts_with(module + "=")) {
      return line.substr(module.size() + 1);
    }
  }
  return module;
}

fs::path BuiltInstaller() {
  const char* path = std::getenv("ZB_INSTALLER");
  if (!path) throw std::runtime_error("ZB_INSTALLER is not set");
  return path;
}

std::optional<int> WaitExitWatching(Process& process, const VirtualDisplay& display,
                                    bool& something_shown, std::chrono::milliseconds timeout) {
  something_shown = false;
  std::optional<int> status;
  Eventually(
      [&] {
        something_shown = something_shown || !display.VisibleWindows(".").empty();
        status = process.WaitExit(std::chrono::milliseconds(0));
        return status.has_value();
      },
      timeout);
  return status;
}

void DisplayTest::TearDown() {
  // display_ is destroyed after TearDown, so the windows of the failed test are still there to be
  // captured.
  if (!HasFailure()) return;
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  display_.Screenshot(ScreenshotFile(std::string(info->name()) + "_failed"));
}

std::vector<pid_t> ProcessesRunningFrom(const fs::path& folder) {
  std::vector<pid_t> found;
  // The exe links in /proc hold resolved paths, hence canonical. The final slash keeps a folder
  // zb_app_a from matching zb_app_ab.
  std::string prefix = fs::canonical(folder).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may have ended since the listing, or its link may not be readable; such an entry
    // is skipped.
    std::error_code error;
    std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
    if (!error && exe.starts_with(prefix)) found.push_back(std::stoi(name));
  }
  return found;
}

fs::path ScreenshotFile(const std::string& name) {
  return BuiltInstaller().parent_path() / "screenshots" / (name + ".png");
}

}  // namespace zb::test
