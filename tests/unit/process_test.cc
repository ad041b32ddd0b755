#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/errors.h"
#include "tests/support/scoped_current_directory.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zb_process_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "bin");
    cwd_.emplace(dir_);
    old_path_ = getenv("PATH");
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // The directory change ends before the removal, so the process is not left standing in a
    // deleted directory.
    cwd_.reset();
    fs::remove_all(dir_);
  }
  void Script(const fs::path& file, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be started.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  static bool WaitFor(const fs::path& file) {
    // Gives up after 500 waits of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(file);
  }
  fs::path dir_;
  std::optional<test::ScopedCurrentDirectory> cwd_;
  std::string old_path_;
};

TEST_F(ProcessTest, TheWorkingDirectoryComesBeforePath) {
  Script(dir_ / "tool", "echo cwd > marker");
  Script(dir_ / "bin" / "tool", "echo path > marker");
  EXPECT_EQ(FindExecutable("tool"), "./tool");
  EXPECT_TRUE(StartProcess("tool"));
  ASSERT_TRUE(WaitFor(dir_ / "marker"));
  // The shell creates marker before echo writes to it, so finding the file does not yet mean that
  // its text is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string text;
  std::ifstream(dir_ / "marker") >> text;
  EXPECT_EQ(text, "cwd");
}

TEST_F(ProcessTest, PathIsSearchedAndArgumentsArePassedAsTheyAre) {
  // printf repeats its format for each argument, so a split or expanded argument would show up as
  // a different row of bars.
  Script(dir_ / "bin" / "tool", "printf '%s|' \"$@\" > args");
  ProcessOptions options;
  options.arguments = {"-x", "a b", "$HOME;rm"};
  EXPECT_TRUE(StartProcess("tool", options));
  ASSERT_TRUE(WaitFor(dir_ / "args"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string text;
  std::getline(std::ifstream(dir_ / "args"), text);
  EXPECT_EQ(text, "-x|a b|$HOME;rm|");
}

TEST_F(ProcessTest, AFileThatCannotRunIsFoundInTheWorkingDirectoryOnlyAndReported) {
  // On PATH a file that may not be executed is passed over for a later one that may.
  std::ofstream(dir_ / "bin" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir_ / "bin" / "tool", fs::perms(0644));
  fs::create_directories(dir_ / "bin2");
  Script(dir_ / "bin2" / "tool", "exit 0");
  setenv("PATH", ((dir_ / "bin").string() + ":" + (dir_ / "bin2").string()).c_str(), 1);
  EXPECT_EQ(FindExecutable("tool"), (dir_ / "bin2" / "tool").string());
  EXPECT_TRUE(StartProcess("tool"));
  // In the working directory the file is taken as it is, and its start fails.
  std::ofstream(dir_ / "tool") << "<html>not a program</html>\n";
  // The execute bit is set, so the look-up accepts the file and only the start itself can fail.
  // That gives false, whereas a program that is not found throws ProcessError.
  fs::permissions(dir_ / "tool", fs::perms(0755));
  EXPECT_EQ(FindExecutable("tool"), "./tool");
  EXPECT_FALSE(StartProcess("tool"));
}

TEST_F(ProcessTest, AMissingProgramIsReported) {
  try {
    std::ignore = StartProcess("no_such_program");
    FAIL() << "no error";
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "Executable not found: \"no_such_program\"");
  }
}

TEST_F(ProcessTest, NoChildIsLeftBehind) {
  Script(dir_ / "bin" / "tool", "exit 0");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(StartProcess("tool"));
  // A running child would make waitpid return 0 and a zombie its process id; -1 means that there
  // is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The programs were started by an intermediate child that has been reaped, so there is
  // no child of ours left, running or zombie.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ProcessTest, ExecutePermissionFollowsTheCreationMask) {
  std::ofstream("module") << "x";
  fs::permissions("module", fs::perms(0640));
  // The mask 022 holds back no execute bit, so 0640 gains 0111 and becomes 0751.
  mode_t old = umask(022);
  EXPECT_TRUE(AddExecutePermission("module"));
  struct stat st;
  stat("module", &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  umask(old);
  EXPECT_FALSE(AddExecutePermission("missing"));
}

// Makes close_range fail in this process and its children as on kernels before 5.9.
bool RefuseCloseRange() {
  // The filter loads the system call number. On a match it goes on to the ENOSYS return; otherwise
  // it skips one instruction and allows the call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof filter / sizeof filter[0], filter};
  // Without privileges, a filter may be installed only after no_new_privs is set. It cannot be
  // removed again.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ProcessTest, AStartedProgramGetsOnlyTheDescriptorsHandedOn) {
  for (bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "without close_range" : "with close_range");
    // Otherwise the second round could read the first round's result.
    fs::remove(dir_ / "fds");
    // Neither is close-on-exec; only the first is handed on.
    int kept = open("/dev/null", O_RDONLY);
    int other = open("/dev/null", O_RDONLY);
    // The rename makes fds appear only when complete, so no extra pause is needed. PATH lacks
    // /bin, hence the full path of mv.
    Script(dir_ / "bin" / "tool",
           "for fd in " + std::to_string(kept) + " " + std::to_string(other) +
               "; do [ -e /proc/$$/fd/$fd ] && echo open || echo closed; done > fds.part\n"
               "/bin/mv fds.part fds");
    // Started from a child of its own, so that the refusal stays out of this test process.
    pid_t child = fork();
    if (child == 0) {
      ProcessOptions options;
      options.inherit_fds = {kept};
      // _exit ends the forked copy without running the test program's exit handlers. Status 0
      // means that the filter, where wanted, and the start both succeeded.
      _exit((old_kernel && !RefuseCloseRange()) || !StartProcess("tool", options) ? 1 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    close(kept);
    close(other);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(WaitFor(dir_ / "fds"));
    std::ifstream in(dir_ / "fds");
    std::string first, second;
    in >> first >> second;
    EXPECT_EQ(first, "open");
    EXPECT_EQ(second, "closed");
  }
}

// A program run to its end: what it wrote and how it ended, within the bound.
TEST_F(ProcessTest, ARunToItsEndIsCapturedAndBounded) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name, body;  // body: a script's, or a file that is no program
    ProgramRun expected;
  };
  auto run = [](int exit_status, std::string output, std::string errors) {
    ProgramRun expected;
    expected.exit_status = exit_status;
    expected.output = std::move(output);
    expected.errors = std::move(errors);
    return expected;
  };
  ProgramRun no_program, killed, timed_out;
  no_program.exec_error = ENOEXEC;
  killed.signal = SIGSEGV;
  timed_out.timed_out = true;
  const Case cases[] = {
      {"both outputs and the status", "#!/bin/sh\necho out\necho err >&2\nexit 3\n",
       run(3, "out\n", "err\n")},
      {"standard input is empty", "#!/bin/sh\n/bin/cat\necho \"$1\"\n", run(0, "--version\n", "")},
      {"no program", "<html>not a program</html>\n", no_program},
      {"a signal", "#!/bin/sh\nkill -SEGV $$\n", killed},
      {"still running at the bound", "#!/bin/sh\nexec /bin/sleep 30\n", timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "tool") << c.body;
    fs::permissions(dir_ / "tool", fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun got = RunToEnd((dir_ / "tool").string(), {"--version"}, milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got.exec_error, c.expected.exec_error);
    EXPECT_EQ(got.timed_out, c.expected.timed_out);
    EXPECT_EQ(got.exit_status, c.expected.exit_status);
    EXPECT_EQ(got.signal, c.expected.signal);
    EXPECT_EQ(got.output, c.expected.output);
    EXPECT_EQ(got.errors, c.expected.errors);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  }
}

}  // namespace
}  // namespace zb
