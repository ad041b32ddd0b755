// Power cuts during and right after a silent run, played on an ext4 file system in a loop
// device: the file system is shut down without flushing its journal, which loses exactly what
// a power cut loses, and mounted again. Needs root and loop devices; skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "tests/support/e2e.h"
#include "tests/support/interrupted_run.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs a command to its end; throws with its message when it fails.
std::string Run(const std::vector<std::string>& arguments) {
  ProgramResult result = RunProgram(arguments);
  if (result.status != 0) {
    std::string command;
    for (const std::string& word : arguments) command += word + " ";
    throw std::runtime_error(command + "failed: " + result.errors);
  }
  return result.output;
}

// Gives this thread (the one that runs the tests and starts every program) a mount namespace
// of its own, whose mounts propagate nowhere. A mount namespace made elsewhere meanwhile (by
// unshare --mount in another test, a service with a private /tmp) copies every mount of the
// namespace it starts from; a copy of the loop mount there would keep its file system alive
// after the unmount here, and the next mount would take up that shut-down instance again
// (every access failing) instead of replaying the journal.
void MountNamespaceOfOurOwn() {
  static bool done = false;
  if (done) return;
  if (unshare(CLONE_NEWNS) != 0)
    throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("making / private: ") + std::strerror(errno));
  done = true;
}

// A fresh ext4 file system in a file of its own, attached to a loop device and mounted on a
// folder; the destructor unmounts it, detaches the device and removes both.
class LoopMount {
 public:
  LoopMount() {
    MountNamespaceOfOurOwn();
    std::string image = dir_.Path("ext4.img");
    fs::create_directory(Path());
    Run({"truncate", "-s", "64M", image});
    Run({"mkfs.ext4", "-q", "-F", image});
    device_ = Run({"losetup", "--find", "--show", image});
    device_.erase(device_.find_last_not_of("\n") + 1);
    try {
      Mount();
    } catch (...) {
      RunProgram({"losetup", "-d", device_});
      throw;
    }
  }
  ~LoopMount() {
    for (pid_t pid : ProcessesRunningFrom(Path())) kill(pid, SIGKILL);
    Eventually([&] { return ProcessesRunningFrom(Path()).empty(); }, seconds(5));
    if (mounted_ && RunProgram({"umount", Path().string()}).status != 0)
      RunProgram({"umount", "-l", Path().string()});
    RunProgram({"losetup", "-d", device_});
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  fs::path Path() const { return dir_.Path("mnt"); }
  // Writes everything to the disk, as the days before the power cut did.
  void Sync() const {
    int fd = open(Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(syncfs(fd), 0);
    close(fd);
  }
  // The power cut: what the journal has not committed is lost.
  void ShutDown() const { Run({ZB_FS_SHUTDOWN, Path().string()}); }
  // The next boot: the journal is replayed.
  void Remount() {
    // A killed process leaves /proc (its program's link) a moment before it lets go of its
    // files and working folder, which keep the file system busy until then.
    if (!Eventually(
            [&] {
              return RunProgram({"umount", Path().string()}).status == 0;
            },
            seconds(10)))
      Run({"umount", Path().string()});
    mounted_ = false;
    ExpectMountedNowhere();
    Mount();
  }

 private:
  // A mount of the device left in any process's mount namespace keeps the shut-down file
  // system alive, and mounting the device again would take it up instead of a replayed one.
  void ExpectMountedNowhere() const {
    struct stat device;
    if (stat(device_.c_str(), &device) != 0) throw std::runtime_error(device_ + " is gone");
    const std::string numbers =
        std::to_string(major(device.st_rdev)) + ":" + std::to_string(minor(device.st_rdev));
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream mounts(entry.path() / "mountinfo");
      for (std::string line; std::getline(mounts, line);) {
        std::istringstream words(line);
        std::string id, parent, dev, root, point;
        if (words >> id >> parent >> dev >> root >> point && dev == numbers) {
          std::string name = ReadFile("/proc/" + pid + "/comm");
          if (!name.empty() && name.back() == '\n') name.pop_back();
          throw std::runtime_error(device_ + " is still mounted on " + point +
                                   " in the mount namespace of process " + pid + " (" + name +
                                   "), which keeps the shut-down file system alive");
        }
      }
    }
  }

  void Mount() {
    Run({"mount", "-t", "ext4", device_, Path().string()});
    mounted_ = true;
  }

  TempDir dir_;  // the image and the mount point; removed after the unmount
  std::string device_;
  bool mounted_ = false;
};

// A fresh installation of modules large enough to need several blocks.
Scenario FreshFolder() {
  Scenario scenario;
  scenario.modules = {{"Zembrant", "201105.2", RandomBytes(96 * 1024, 3), {}},
                      {"reports", "201020.0", RandomBytes(200 * 1024, 4), {}},
                      {"extra", {}, "extra module", {}}};
  return scenario;
}

// With the key, reports runs as a program while the first run wants to update it, which
// stages it; the run after, with reports free, installs it from there.
Scenario FolderWithAModuleInUse() {
  Scenario scenario;
  scenario.modules = {{"Zembrant", "201105.2", RandomBytes(96 * 1024, 7), {}},
                      {"reports", "201105.1", RandomBytes(200 * 1024, 8), "old reports module"}};
  scenario.library_before = true;
  scenario.with_key = true;
  scenario.in_use = "reports";
  return scenario;
}

class PowerLossTest : public ::testing::Test {
 protected:
  explicit PowerLossTest(Scenario scenario = FreshFolder()) : rig_(std::move(scenario)) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device and mount it";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this machine has no loop devices";
    try {
      mount_.emplace();
    } catch (const std::exception& error) {
      GTEST_SKIP() << "no ext4 file system on a loop device here: " << error.what();
    }
    app_ = mount_->Path() / "app";
    fs::create_directory(app_);
    rig_.Prepare(app_);
    mount_->Sync();
  }

  // After the power comes back, one whole run leaves every file complete.
  void ExpectTheNextRunCompletes() {
    SCOPED_TRACE("after one more run");
    Process again = rig_.Start(app_);
    EXPECT_EQ(again.WaitExit(seconds(30)), 0) << "the run after the power cut\n" << again.Stderr();
    rig_.ExpectComplete(app_);
  }

  // What a folder gets before the run that is cut (and before the traced run like it): a
  // program that runs one of its modules until the result goes, or nothing.
  using Setup = std::function<std::unique_ptr<RunningProgram>(const fs::path& folder)>;

  // Stops the run in app_ on entering the call right after the moment of a whole run (which
  // ends with status), cuts the power and brings it back.
  void CutRightAfter(const Moment& moment, int status = 0, const Setup& setup = nullptr);
  // The same, then expects every recorded module on the disk and the next run to complete
  // the folder.
  void CutRightAfterAndRunAgain(const Moment& moment, int status = 0, const Setup& setup = nullptr);

  InstallerRig rig_;
  std::optional<LoopMount> mount_;
  fs::path app_;
};

TEST_F(PowerLossTest, RightAfterARunEveryRecordedModuleIsOnTheDisk) {
  Process run = rig_.Start(app_);
  ASSERT_EQ(run.WaitExit(seconds(30)), 0) << run.Stderr();
  mount_->ShutDown();
  mount_->Remount();
  rig_.ExpectRecordedModulesComplete(app_);
  ExpectTheNextRunCompletes();
}

void PowerLossTest::CutRightAfter(const Moment& moment, int status, const Setup& setup) {
  AppFolder traced;
  rig_.Prepare(traced.Path());
  std::vector<Call> calls;
  {
    std::unique_ptr<RunningProgram> held = setup ? setup(traced.Path()) : nullptr;
    calls = rig_.TraceRun(traced.Path(), status);
  }
  Moment right_after = RightAfter(moment);
  std::optional<size_t> index = right_after(calls);
  ASSERT_TRUE(index) << "a whole run has no such moment";
  TempDir logs;
  fs::path log = logs.Path("stopped.log");
  {
    std::unique_ptr<RunningProgram> held = setup ? setup(app_) : nullptr;
    mount_->Sync();
    Process run = rig_.Start(app_, InterruptOptions(calls, *index, "SIGSTOP", log));
    ASSERT_TRUE(Eventually([&] { return ReadTrace(log).stopped; }, seconds(30)))
        << "never stopped\n"
        << run.Stderr();
    std::vector<Call> done = ReadTrace(log).calls;
    ASSERT_EQ(done.size(), *index + 1)
        << "stopped at another call: " << (done.empty() ? "" : done.back().Invocation());
    EXPECT_EQ(right_after(done), index) << "stopped outside the moment";
    mount_->ShutDown();
  }  // the stopped installer is killed with its tracer, and a held program ends
  ASSERT_TRUE(Eventually([&] { return ProcessesRunningFrom(app_).empty(); }));
  mount_->Remount();
}

void PowerLossTest::CutRightAfterAndRunAgain(const Moment& moment, int status, const Setup& setup) {
  CutRightAfter(moment, status, setup);
  rig_.ExpectRecordedModulesComplete(app_);
  ExpectTheNextRunCompletes();
}

// The second module has taken its name, but no version of this run is recorded yet.
TEST_F(PowerLossTest, RightAfterTheSecondModuleTakesItsNameEveryRecordedModuleIsOnTheDisk) {
  CutRightAfterAndRunAgain(NthChangeOf("reports"));
}

TEST_F(PowerLossTest, RightAfterTheVersionsAreRecordedEveryRecordedModuleIsOnTheDisk) {
  CutRightAfterAndRunAgain(NthChangeOf("uupdate.ini"));
}

// A module in use is staged by one run and installed from there by the next; the power is cut
// right after the one or the other has renamed the module's download.
class StagedPowerLossTest : public PowerLossTest {
 protected:
  StagedPowerLossTest() : PowerLossTest(FolderWithAModuleInUse()) {}
};

TEST_F(StagedPowerLossTest, RightAfterTheDownloadIsStagedTheNextRunCompletesTheFolder) {
  CutRightAfterAndRunAgain(NthChangeOf("reports.zb-staged"), 2,
                           [&](const fs::path& folder) { return rig_.Hold(folder); });
}

TEST_F(StagedPowerLossTest, RightAfterTheStagedFileTakesTheModulesNameTheNextRunCompletes) {
  CutRightAfterAndRunAgain(NthChangeOf("reports"), 0, [&](const fs::path& folder) {
    rig_.Stage(folder);
    return std::unique_ptr<RunningProgram>();
  });
}

}  // namespace
}  // namespace zb::test
