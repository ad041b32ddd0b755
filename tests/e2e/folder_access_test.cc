// Who may work in an application folder, seen from outside: the real installer in a temp
// folder. A lock file that cannot serve as the run lock stops the run at start with one line
// and leaves everything as it was; a root run works as the folder's owner, or refuses a
// folder of root's that others can change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/e2e.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
constexpr char kLockFile[] = "Zembrant_installer.lock";

// What each entry of a folder is, without opening anything that could block (a FIFO): the
// kind, the target of a link, the bytes, mode and modification time of a file.
std::map<std::string, std::string> Entries(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat state;
    const std::string path = entry.path().string();
    if (lstat(path.c_str(), &state) != 0) continue;
    std::string& what = entries[entry.path().filename().string()];
    what = std::to_string(state.st_mode) + " " + std::to_string(state.st_uid) + " " +
           std::to_string(state.st_mtim.tv_sec) + "." + std::to_string(state.st_mtim.tv_nsec);
    if (S_ISLNK(state.st_mode)) what += " -> " + fs::read_symlink(entry.path()).string();
    if (S_ISREG(state.st_mode)) what += " " + ReadFile(path);
  }
  return entries;
}

uid_t Nobody() {
  const passwd* account = getpwnam("nobody");
  if (!account) throw std::runtime_error("no user nobody");
  return account->pw_uid;
}

void Chown(const fs::path& path, uid_t user) {
  if (lchown(path.c_str(), user, -1) != 0) throw std::runtime_error("chown " + path.string());
}

// The whole folder given to user, as an administrator's chown -R does.
void ChownAll(const fs::path& folder, uid_t user) {
  Chown(folder, user);
  for (const auto& entry : fs::directory_iterator(folder)) Chown(entry.path(), user);
}

// The entries of folder that do not belong to user.
std::vector<std::string> NotOwnedBy(const fs::path& folder, uid_t user) {
  std::vector<std::string> others;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat state;
    if (lstat(entry.path().c_str(), &state) == 0 && state.st_uid != user)
      others.push_back(entry.path().filename().string() + " (" + std::to_string(state.st_uid) +
                       ")");
  }
  return others;
}

class FolderAccessTest : public testing::Test {
 protected:
  // A run of app's installer, started through wrapper (a command and its arguments) when
  // one is given.
  std::unique_ptr<Process> Start(const AppFolder& app, const std::vector<std::string>& arguments,
                                 const std::string& display = "",
                                 const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> command = wrapper;
    command.push_back(app.Installer().string());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<Process>(
        command[0], std::vector<std::string>(command.begin() + 1, command.end()),
        fs::temp_directory_path(),
        std::map<std::string, std::string>{
            {"DISPLAY", display}, {"ZEMBRANT_SERVER", server_.Url()}, {"ZEMBRANT_PUBLIC_KEY", ""}});
  }

  // Release `version` of three modules on the server (the installer stays current).
  void Offer(int version) {
    server_.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
    server_.SetFile(std::string(kBase) + "version_zmb.ini",
                    "[VERSION]\nmoduls=m1;m2;m3\nm1=" + std::to_string(version) + "\nm2=" +
                        std::to_string(version) + "\nm3=" + std::to_string(version) + "\n");
    for (const char* name : {"m1", "m2", "m3"})
      server_.SetFile(kBase + std::string(name), ModuleBytes(name, version));
    server_.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  }
  static std::string ModuleBytes(const std::string& name, int version) {
    return "#!/bin/sh\n# " + name + " " + std::to_string(version) + "\n" + std::string(4096, 'x');
  }

  TestHttpServer server_;
};

// Lock files that cannot be used, each made in the folder (elsewhere: a folder outside it
// that a link may point into).
struct UnusableLock {
  const char* name;
  std::function<void(const AppFolder& app, const fs::path& elsewhere)> make;
  const char* reason;
};

const UnusableLock kUnusableLocks[] = {
    {"a dangling symbolic link",
     [](const AppFolder& app, const fs::path& elsewhere) {
       fs::create_symlink(elsewhere / "made by the run", app / kLockFile);
     },
     "it is a symbolic link"},
    {"a symbolic link to a file elsewhere",
     [](const AppFolder& app, const fs::path& elsewhere) {
       WriteFile((elsewhere / "precious").string(), "not the installer's");
       fs::create_symlink(elsewhere / "precious", app / kLockFile);
     },
     "it is a symbolic link"},
    {"a FIFO",
     [](const AppFolder& app, const fs::path&) {
       ASSERT_EQ(mkfifo((app / kLockFile).c_str(), 0644), 0);
     },
     "it is not a regular file"},
    {"a folder",
     [](const AppFolder& app, const fs::path&) { fs::create_directory(app / kLockFile); },
     "it is not a regular file"},
    // Root's 0000 file in a user's folder; as root, the folder is that user's, whom a root
    // run works as.
    {"a file that cannot be opened",
     [](const AppFolder& app, const fs::path&) {
       app.Write(kLockFile, "", 0);
       fs::permissions(app / kLockFile, fs::perms::none);
       if (geteuid() == 0) {
         ChownAll(app.Path(), Nobody());
         Chown(app / kLockFile, 0);
       }
     },
     "Permission denied"},
};

TEST_F(FolderAccessTest, AnUnusableLockFileStopsSilentRunsAndChecksAtStartTouchingNothing) {
  for (const UnusableLock& lock : kUnusableLocks) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-x", "1"}, std::vector<std::string>{"--check"}}) {
      SCOPED_TRACE(std::string(lock.name) + ", " + arguments[0]);
      AppFolder app;
      TempDir elsewhere;
      lock.make(app, elsewhere.Path());
      const auto before = Entries(app.Path());
      const auto before_elsewhere = Entries(elsewhere.Path());
      std::unique_ptr<Process> run = Start(app, arguments);
      EXPECT_EQ(run->WaitExit(seconds(10)), 1);
      EXPECT_EQ(run->Stderr(), std::string("cannot use the lock file Zembrant_installer.lock: ") +
                                   lock.reason + "\n");
      EXPECT_EQ(run->Stdout(), "");
      EXPECT_EQ(Entries(app.Path()), before);
      EXPECT_EQ(Entries(elsewhere.Path()), before_elsewhere);
      EXPECT_EQ(server_.RequestedPaths(), std::vector<std::string>{});
    }
  }
}

class InteractiveFolderAccessTest : public FolderAccessTest {
 protected:
  void TearDown() override {
    if (HasFailure()) display_.Screenshot(ScreenshotFile("unusable_lock_file"));
  }
  VirtualDisplay display_;
};

TEST_F(InteractiveFolderAccessTest, AnUnusableLockFileIsShownInTheErrorDialog) {
  AppFolder app;
  ASSERT_EQ(mkfifo((app / kLockFile).c_str(), 0644), 0);
  const auto before = Entries(app.Path());
  std::unique_ptr<Process> run = Start(app, {}, display_.Name());
  const std::string dialog = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(dialog.empty()) << "no message";
  EXPECT_EQ(display_.VisibleWindows().size(), 1u);  // no main window behind it
  EXPECT_EQ(display_.MessageText(dialog).find(
                "cannot use the lock file Zembrant_installer.lock: it is not a regular file"),
            0u);
  display_.Key(dialog, "Return");
  EXPECT_EQ(run->WaitExit(seconds(10)), 1);
  EXPECT_EQ(Entries(app.Path()), before);
}

// A run that waited for the lock while its installer was replaced (a self-update of another
// run renames the new one over it) still works in its own folder.
TEST_F(FolderAccessTest, ARunWhoseInstallerWasReplacedWhileItWaitedWorksInItsFolder) {
  AppFolder app;
  Offer(201105);
  FileDescriptor other_run(open((app / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(flock(other_run.Get(), LOCK_EX), 0);
  std::unique_ptr<Process> run = Start(app, {"-x", "1"});
  ASSERT_TRUE(Eventually([&] { return !run->Stderr().empty(); })) << "it does not wait";
  fs::copy_file(app.Installer(), app / "new installer");
  fs::rename(app / "new installer", app.Installer());
  other_run.Reset();
  EXPECT_EQ(run->WaitExit(seconds(30)), 0) << run->Stderr();
  EXPECT_EQ(run->Stderr(), "waiting for another installer run in this folder\n");
  EXPECT_EQ(app.Read("m2"), ModuleBytes("m2", 201105));
  EXPECT_EQ(app.Read("uupdate.ini"), "[VERSION]\nm1=201105\nm2=201105\nm3=201105\n");
}

// Root runs: CI runs the tests as root.
class RootRunTest : public FolderAccessTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "root runs need the tests to run as root";
  }
};

// A root run in another user's folder installs, replaces and leaves partial files as that
// user, also when it is killed in the middle of a body: nobody, or a user id without an
// account (true: nobody).
class RootRunInAUsersFolderTest : public RootRunTest, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Owners, RootRunInAUsersFolderTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Nobody" : "UserWithoutAccount";
                         });

TEST_P(RootRunInAUsersFolderTest, WorksAsThatUser) {
  constexpr uid_t kWithoutAccount = 4242421;
  ASSERT_EQ(getpwuid(kWithoutAccount), nullptr);
  const uid_t owner = GetParam() ? Nobody() : kWithoutAccount;
  AppFolder app;
  ChownAll(app.Path(), owner);
  Offer(201105);
  std::unique_ptr<Process> first = Start(app, {"-x", "1"});
  ASSERT_EQ(first->WaitExit(seconds(30)), 0) << first->Stderr();
  EXPECT_EQ(app.Read("m1"), ModuleBytes("m1", 201105));
  EXPECT_EQ(NotOwnedBy(app.Path(), owner), std::vector<std::string>{});

  // The next release; m3 stops half way until the run is killed.
  Offer(201106);
  const std::string m3 = ModuleBytes("m3", 201106);
  server_.SetSteps(std::string(kBase) + "m3",
                   {{0, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(m3.size()) +
                            "\r\n\r\n" + m3.substr(0, 2000)},
                    {60000, m3.substr(2000)}});
  std::unique_ptr<Process> killed = Start(app, {"-x", "1"});
  // Its partial file and note are made before the body's first bytes are written.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator(app.Path()))
          if (entry.path().filename().string().find(".zb-part") != std::string::npos) return true;
        return false;
      },
      seconds(30)))
      << "no partial file";
  kill(killed->Pid(), SIGKILL);
  killed->WaitExit(seconds(5));
  EXPECT_EQ(NotOwnedBy(app.Path(), owner), std::vector<std::string>{});

  server_.SetSteps(
      std::string(kBase) + "m3",
      {{0, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(m3.size()) + "\r\n\r\n" + m3}});
  std::unique_ptr<Process> last = Start(app, {"-x", "1"});
  ASSERT_EQ(last->WaitExit(seconds(30)), 0) << last->Stderr();
  EXPECT_EQ(app.Read("m3"), m3);
  EXPECT_EQ(app.Read("uupdate.ini"), "[VERSION]\nm1=201106\nm2=201106\nm3=201106\n");
  EXPECT_EQ(NotOwnedBy(app.Path(), owner), std::vector<std::string>{});
}

// Root runs that must not go on: each stops with its line, status 1, nothing made or asked.
TEST_F(RootRunTest, RefusesWhatWouldLetOthersActAsRoot) {
  struct Row {
    const char* name;
    std::function<void(const AppFolder& app)> make;
    std::function<std::string(const std::string& folder)> line;
    std::vector<std::string> wrapper;  // the run is started through this command
  };
  const Row rows[] = {
      {"root's folder writable by all",
       [](const AppFolder& app) { fs::permissions(app.Path(), fs::perms(0777)); },
       [](const std::string& folder) {
         return "refusing to run as root: " + folder +
                " can be written by its group or by others; mend it with: chmod go-w " + folder;
       }},
      {"an installer its group can write",
       [](const AppFolder& app) { fs::permissions(app.Installer(), fs::perms(0775)); },
       [](const std::string& folder) {
         return "refusing to run as root: " + folder +
                "/Zembrant_installer can be written by its group or by others; mend it with: "
                "chmod go-w " +
                folder + "/Zembrant_installer";
       }},
      {"an installer of another user in root's folder",
       [](const AppFolder& app) { Chown(app.Installer(), Nobody()); },
       [](const std::string& folder) {
         return "refusing to run as root: " + folder + "/Zembrant_installer belongs to user " +
                std::to_string(Nobody()) + ", not to root; mend it with: chown root " + folder +
                "/Zembrant_installer";
       }},
      {"nobody's folder, without the right to change users",
       [](const AppFolder& app) { ChownAll(app.Path(), Nobody()); },
       [](const std::string& folder) {
         return "cannot work as nobody, who owns " + folder + ": Operation not permitted";
       },
       {"/usr/bin/setpriv", "--bounding-set=-setuid,-setgid", "--inh-caps=-setuid,-setgid"}},
  };
  Offer(201105);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppFolder app;
    row.make(app);
    const auto before = Entries(app.Path());
    std::unique_ptr<Process> run = Start(app, {"-x", "1"}, "", row.wrapper);
    EXPECT_EQ(run->WaitExit(seconds(10)), 1);
    EXPECT_EQ(run->Stderr(), row.line(app.Path().string()) + "\n");
    EXPECT_EQ(run->Stdout(), "");
    EXPECT_EQ(Entries(app.Path()), before);
  }
  EXPECT_EQ(server_.RequestedPaths(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zb::test
