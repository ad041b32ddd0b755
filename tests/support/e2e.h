// Running the real installer binary in a temporary application folder under a private X
// server, and looking at it the way a user does: windows, titles, clicks, keys, files.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zb::test {

// A private Xvfb server for one test, so tests can run in parallel.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& Name() const { return name_; }  // ":N"

  // Window ids of the mapped windows whose title matches the regular expression.
  std::vector<std::string> VisibleWindows(const std::string& title_regex = ".") const;
  // Waits up to timeout for a mapped window whose title matches (other than except); its
  // id, or "".
  std::string WaitForWindow(const std::string& title_regex,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15),
                            const std::string& except = "") const;
  std::string WindowTitle(const std::string& window) const;
  // Clicks at a point of a window (coordinates relative to the window).
  void Click(const std::string& window, int x, int y) const;
  // Sends a key (xdotool key name, e.g. "Escape", "Return") to a window.
  void Key(const std::string& window, const std::string& key) const;
  // The text of a message dialog: GTK selects a dialog's selectable text when its label
  // takes the focus, and the selection is the display's PRIMARY, which xclip reads.
  std::string MessageText(const std::string& dialog) const;
  // Saves a screenshot of the whole screen as PNG.
  void Screenshot(const std::filesystem::path& file) const;
  // Runs a command with this display; returns its standard output.
  std::string Run(const std::string& command) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A fresh application folder holding a copy of the built installer.
class AppFolder {
 public:
  explicit AppFolder(const std::string& installer_name = "Zembrant_installer");
  ~AppFolder();
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path Installer() const { return path_ / installer_name_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void Write(const std::string& name, const std::string& content, unsigned mode = 0644) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
  std::string installer_name_;
};

// One run of a program. The destructor kills it if it still runs.
class Process {
 public:
  // Starts program with arguments in working_dir; env adds to (or, with an empty value,
  // removes from) the test's environment. Standard output and error go to files that
  // Stdout() and Stderr() read.
  Process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::filesystem::path& working_dir,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  pid_t Pid() const { return pid_; }
  // The exit status once it ended within timeout (-1 for a signal), else nullopt.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  std::string Stderr() const;
  std::string Stdout() const;
  // The most memory the process had resident at once, in bytes, as the kernel reports it
  // when it ends; 0 until WaitExit saw it end.
  uint64_t PeakResidentBytes() const { return peak_resident_bytes_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  uint64_t peak_resident_bytes_ = 0;
  std::filesystem::path stderr_file_;
  std::filesystem::path stdout_file_;
};

// Waits for process to end while watching display; something_shown tells whether any
// window was mapped meanwhile. The exit status, or nullopt when it did not end in time.
std::optional<int> WaitExitWatching(Process& process, const VirtualDisplay& display,
                                    bool& something_shown,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What the progress bars of a real program's windows show, as a person sees it: the program
// started with Env() loads a GTK module (tests/support/window_text_probe.cc, built beside the
// tests) that writes each text a shown progress bar takes.
class WindowTexts {
 public:
  WindowTexts();
  ~WindowTexts();
  // The variables that load the module, to add to a Process's environment.
  std::map<std::string, std::string> Env() const;
  // Every text the progress bar of that designed name showed so far, in order.
  std::vector<std::string> Shown(const std::string& bar = "ProgressBar1") const;
  // The text it shows now ("" before it is shown).
  std::string Current(const std::string& bar = "ProgressBar1") const;

 private:
  std::filesystem::path folder_;
};

// A test with a private X server; a failing test leaves a screenshot in the build's
// screenshots folder.
class DisplayTest : public ::testing::Test {
 protected:
  void TearDown() override;
  VirtualDisplay display_;
};

// The processes whose executable lies in folder.
std::vector<pid_t> ProcessesRunningFrom(const std::filesystem::path& folder);

// The name under which the installer fetches module from a signed download folder: the
// content name that the folder's manifest gives it in [CONTENT] (zembrant-publish sign
// writes one for every module), else the module's own.
std::string ServedName(const std::filesystem::path& folder, const std::string& module);

// The built installer (set by CTest through ZB_INSTALLER).
std::filesystem::path BuiltInstaller();

// Where a screenshot of that name goes: the screenshots folder of the build.
std::filesystem::path ScreenshotFile(const std::string& name);

// Polls until condition holds or timeout passes; returns the last result.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace zb::test

#include <thread>
template <class F>
bool zb::test::Eventually(F condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
