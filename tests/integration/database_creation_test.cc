// Database creation against the private MariaDB server: the statements the server received,
// the "install.sql" file, and how the mysql client is started.
#include "install/database_creation.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "database/mysql_connection.h"
#include "platform/errors.h"
#include "tests/support/scoped_current_directory.h"
#include "tests/support/scoped_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_mariadb.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TestServer;
using Lines = std::vector<std::string>;

Lines ReadLines(const fs::path& path) {
  Lines lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DatabaseCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / test::UniqueName("zb_create_");
    fs::create_directories(dir_ / "bin");
    cwd_.emplace(dir_);
    old_path_ = std::getenv("PATH");
    transaction_.DataBase = &connection_;
    connection_.Transaction = &transaction_;
  }
  void TearDown() override {
    connection_.Close();
    setenv("PATH", old_path_.c_str(), 1);
    cwd_.reset();
    for (const std::string& name : databases_) {
      try {
        test::AdminExecute("DROP DATABASE IF EXISTS " + QuoteIdentifier(name));
      } catch (const std::exception&) {
        // A name the server refuses was never created.
      }
    }
    fs::remove_all(dir_);
  }

  ConnectionFields Fields(const std::string& db) {
    databases_.push_back(db);
    const auto& server = TestServer();
    return {server.host, server.user, server.password, db, std::to_string(server.port), true};
  }

  // A stand-in "mysql", first on PATH, that records its arguments, its environment, the
  // option file named by its first argument and its standard input, then ends.
  void InstallRecordingClient() {
    fs::path record = dir_ / "record";
    fs::create_directories(record);
    std::ofstream script(dir_ / "bin" / "mysql");
    script << R"(#!/usr/bin/python3 -S
import os, sys
fds = []
for fd in os.listdir("/proc/self/fd"):
    try:
        fds.append(fd + " " + os.readlink("/proc/self/fd/" + fd) + "\n")
    except OSError:
        pass  # the listing's own descriptor
option_file = sys.argv[1].removeprefix("--defaults-file=")
record = {
    "fds": "".join(fds),
    "argv": "".join(arg + "\n" for arg in sys.argv[1:]),
    "environ": "".join(k + "=" + v + "\n" for k, v in os.environ.items()),
    "option_file_target": os.readlink(option_file),
    "options": open(option_file).read(),
    "stdin": sys.stdin.read(),
}
os.chdir(")"
           << record.string() << R"(")
for name, text in record.items():
    open(name, "w").write(text)
open("done", "w").close()
)";
    script.close();
    fs::permissions(dir_ / "bin" / "mysql", fs::perms::owner_all);
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  fs::path Recorded(const std::string& name) { return dir_ / "record" / name; }
  bool ClientRan() {
    return test::WaitUntil([this] { return fs::exists(Recorded("done")); });
  }

  fs::path dir_;
  std::optional<test::ScopedCurrentDirectory> cwd_;
  std::string old_path_;
  Lines databases_;
  TSQLTransaction transaction_;
  TMySQL51Connection connection_;
};

TEST_F(DatabaseCreationTest, CreatesExactlyTheNamedDatabaseWithOneStatement) {
  InstallRecordingClient();
  const std::string base = test::UniqueName("zbt_c");
  test::AdminExecute("CREATE DATABASE " + base + "_victim");
  databases_.push_back(base + "_victim");
  const Lines names = {
      base + "_plain",
      base + " with  blanks",
      base + "_semi; CREATE DATABASE " + base + "_injected",
      base + "_tick`; DROP DATABASE " + base + "_victim; --",
      base + "_tick2``` x",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    test::LogMark mark = test::MarkLog();
    CreateNewDatabase(connection_, Fields(name), {"SELECT 1;"});
    EXPECT_TRUE(test::DatabaseExists(name));
    EXPECT_EQ(test::SessionQueriesSince(mark, base),
              (Lines{"Init DB information_schema", "START TRANSACTION",
                     "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(name)}));
    // The open connection stays on information_schema; the name counts at the next connect.
    EXPECT_TRUE(connection_.Connected());
    EXPECT_EQ(connection_.DatabaseName, name);
  }
  EXPECT_FALSE(test::DatabaseExists(base + "_injected"));
  EXPECT_TRUE(test::DatabaseExists(base + "_victim"));
}

TEST_F(DatabaseCreationTest, AnExistingDatabaseIsKeptAndTheScriptStillLoads) {
  InstallRecordingClient();
  test::ScopedDatabase existing;
  test::AdminExecute("CREATE TABLE " + existing.Name() + ".kept (a INT)");
  ConnectionFields fields = Fields(existing.Name());
  CreateNewDatabase(connection_, fields, {"SELECT 2;"});
  EXPECT_EQ(test::AdminColumn("SHOW TABLES FROM " + existing.Name()), Lines{"kept"});
  ASSERT_TRUE(ClientRan());
  EXPECT_EQ(ReadFile(Recorded("stdin")), "SELECT 2;\n");
}

TEST_F(DatabaseCreationTest, WritesTheScriptFileReplacingTheOldOne) {
  InstallRecordingClient();
  std::ofstream("install.sql") << "an older and much longer script\nthat must go\n";
  fs::permissions("install.sql", fs::perms::owner_read | fs::perms::owner_write);
  const std::string db = test::UniqueName("zbt_f");
  CreateNewDatabase(connection_, Fields(db),
                    {"CREATE TABLE t (a INT);", "", "INSERT INTO t VALUES ('ä');"});
  EXPECT_EQ(ReadFile("install.sql"), "CREATE TABLE t (a INT);\n\nINSERT INTO t VALUES ('ä');\n");
  EXPECT_EQ(fs::status("install.sql").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(ClientRan());
  EXPECT_EQ(ReadFile(Recorded("stdin")), ReadFile("install.sql"));

  // An empty script gives an empty file, and the client still runs.
  fs::remove(Recorded("done"));
  CreateNewDatabase(connection_, Fields(db), {});
  EXPECT_TRUE(fs::exists("install.sql"));
  EXPECT_EQ(ReadFile("install.sql"), "");
  ASSERT_TRUE(ClientRan());
  EXPECT_EQ(ReadFile(Recorded("stdin")), "");
  // Nothing else was left in the folder.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"bin", "install.sql", "record"}));
}

TEST_F(DatabaseCreationTest, ThePasswordReachesTheClientOnlyThroughAPipe) {
  InstallRecordingClient();
  const std::string db = test::UniqueName("zbt_p");
  const std::string password = TestServer().password;
  fs::create_directories(dir_ / "home");
  std::ofstream(dir_ / "home" / ".my.cnf") << "[client]\npassword=from-the-users-file\n";
  test::ScopedHome home(dir_ / "home");
  CreateNewDatabase(connection_, Fields(db), {"SELECT 3;"});
  ASSERT_TRUE(ClientRan());

  Lines argv = ReadLines(Recorded("argv"));
  ASSERT_EQ(argv.size(), 3u);
  const std::string option_prefix = "--defaults-file=/dev/fd/";
  ASSERT_TRUE(argv[0].starts_with(option_prefix)) << argv[0];
  EXPECT_EQ(argv[1], "--user=" + TestServer().user);
  EXPECT_EQ(argv[2], "--database=" + db);
  // The client's own option files that exist come in first, the password last, so the
  // password of no other file can win over it.
  std::string includes;
  for (const char* file : {"/etc/my.cnf", "/etc/mysql/my.cnf"})
    if (fs::exists(file)) includes += "!include " + std::string(file) + "\n";
  includes += "!include " + (dir_ / "home" / ".my.cnf").string() + "\n";
  EXPECT_EQ(ReadFile(Recorded("options")), includes + "[client]\npassword=\"" + password + "\"\n");
  EXPECT_TRUE(ReadFile(Recorded("option_file_target")).starts_with("pipe:"));
  EXPECT_EQ(ReadFile(Recorded("environ")).find(password), std::string::npos);
  // Besides the standard handles and the option file's pipe, nothing of this process (its
  // server connection, the pipe's write end) reached the client.
  const std::string option_fd = argv[0].substr(option_prefix.size());
  bool option_fd_open = false;
  for (const std::string& line : ReadLines(Recorded("fds"))) {
    std::string fd = line.substr(0, line.find(' ')), target = line.substr(line.find(' ') + 1);
    if (fd == option_fd) option_fd_open = true;
    if (fd == "0" || fd == "1" || fd == "2" || fd == option_fd) continue;
    EXPECT_FALSE(target.starts_with("socket:") || target.starts_with("pipe:")) << line;
  }
  EXPECT_TRUE(option_fd_open);
  // No file in the folder but the stand-in's record holds the password.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_regular_file() && entry.path() != Recorded("options")) {
      EXPECT_EQ(ReadFile(entry.path()).find(password), std::string::npos) << entry.path();
    }
  }
}

TEST_F(DatabaseCreationTest, ErrorsStopBeforeTheScriptAndTheClient) {
  InstallRecordingClient();
  const std::string db = test::UniqueName("zbt_e");
  ConnectionFields fields = Fields(db);
  fields.port = "33o6";
  EXPECT_THROW(CreateNewDatabase(connection_, fields, {"SELECT 4;"}), ConvertError);
  fields = Fields(db);
  fields.pass = "wrong";
  EXPECT_THROW(CreateNewDatabase(connection_, fields, {"SELECT 4;"}), DatabaseError);
  fields = Fields(std::string(70, 'x'));  // longer than a database name may be
  try {
    CreateNewDatabase(connection_, fields, {"SELECT 4;"});
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("MySQL51 : Error executing query: ")) << e.what();
  }
  // The script file comes before the client, so neither came about.
  EXPECT_FALSE(fs::exists("install.sql"));
}

// Runs the database creation in a process of its own whose client library takes socket as
// its default server's; the exit status and what it wrote to standard error.
std::pair<int, std::string> CreateInOwnProcess(const Lines& arguments, const std::string& socket) {
  const std::string error_file = test::UniqueName("create_database_error");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
    if (!freopen(error_file.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(ZB_CREATE_DATABASE)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  std::string error = ReadFile(error_file);
  fs::remove(error_file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, error};
}

// With the test-server preset the fields are empty and nothing connects before the CREATE
// statement, which then connects with the client library's defaults: the default socket,
// here the test server's, and the login name as the user, who gets in by that socket.
TEST_F(DatabaseCreationTest, TestServerPresetConnectsWithTheLibraryDefaults) {
  InstallRecordingClient();
  const std::string db = test::UniqueName("zbt_d");
  databases_.push_back(db);
  test::LogMark mark = test::MarkLog();
  auto [status, error] =
      CreateInOwnProcess({"", "", "", db, "3306", "0", "SELECT 5;"}, TestServer().socket);
  ASSERT_EQ(status, 0) << error;
  EXPECT_TRUE(test::DatabaseExists(db));
  // The process closes its connection at the end, which rolls the transaction back.
  EXPECT_EQ(test::SessionQueriesSince(mark, db),
            (Lines{"Init DB information_schema", "START TRANSACTION",
                   "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(db), "ROLLBACK"}));
  // That session came in as the login user over the socket.
  const std::vector<test::LogEntry> entries = test::LogSince(mark);
  long session = -1;
  for (const test::LogEntry& entry : entries)
    if (entry.command == "Query" && entry.argument.find(db) != std::string::npos)
      session = entry.thread;
  std::string connect;
  for (const test::LogEntry& entry : entries)
    if (entry.thread == session && entry.command == "Connect") connect = entry.argument;
  EXPECT_EQ(connect, std::string(getpwuid(geteuid())->pw_name) + "@localhost on  using Socket");
  EXPECT_EQ(ReadFile("install.sql"), "SELECT 5;\n");
  ASSERT_TRUE(ClientRan());
  EXPECT_EQ(ReadLines(Recorded("argv")).at(1), "--user=");
  EXPECT_EQ(ReadLines(Recorded("argv")).at(2), "--database=" + db);

  // No server at the default socket: the connect error reaches the caller, and neither the
  // script file nor the client comes about.
  fs::remove("install.sql");
  fs::remove(Recorded("done"));
  std::tie(status, error) =
      CreateInOwnProcess({"", "", "", db + "_x", "3306", "0"}, (dir_ / "no.sock").string());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(error, "MySQL51 : Server connect failed.\n");
  EXPECT_FALSE(fs::exists("install.sql"));
  EXPECT_FALSE(fs::exists(Recorded("done")));
}

// The real client, started as the program starts it, loads the script into the new database.
// It connects to its default server, which a private ~/.my.cnf points at the test server; the
// password in that file is a wrong one. The user's password needs the option file's quoting.
TEST_F(DatabaseCreationTest, TheRealClientLoadsTheScript) {
  const auto& server = TestServer();
  const std::string db = test::UniqueName("zbt_r");
  const std::string user = test::UniqueName("zbu");
  const std::string password = "se\"cr'et \\ #;=";
  const std::string password_literal = "'se\"cr\\'et \\\\ #;='";
  struct DropUsers {
    std::string user;
    ~DropUsers() {
      for (const char* host : {"localhost", "127.0.0.1"})
        test::AdminExecute("DROP USER IF EXISTS '" + user + "'@'" + host + "'");
    }
  } drop_users{user};
  for (const char* host : {"localhost", "127.0.0.1"}) {
    std::string account = "'" + user + "'@'" + host + "'";
    test::AdminExecute("CREATE USER " + account + " IDENTIFIED BY " + password_literal);
    test::AdminExecute("GRANT ALL PRIVILEGES ON " + QuoteIdentifier(db) + ".* TO " + account);
  }
  // The user's own file names the server and also a password of its own, which must not win
  // over the one the program hands over.
  fs::create_directories(dir_ / "home");
  std::ofstream(dir_ / "home" / ".my.cnf")
      << "[client]\nsocket=" << server.socket << "\npassword=wrong-client-password\n"
      << "[mysql]\npassword=wrong-mysql-password\n";
  ConnectionFields fields = Fields(db);
  fields.user = user;
  fields.pass = password;
  {
    test::ScopedHome home(dir_ / "home");
    CreateNewDatabase(connection_, fields,
                      {"CREATE TABLE t (a VARCHAR(10));", "INSERT INTO t VALUES ('loaded');"});
  }

  bool loaded = test::WaitUntil([&] {
    try {
      return test::AdminColumn("SELECT a FROM " + QuoteIdentifier(db) + ".t") == Lines{"loaded"};
    } catch (const std::exception&) {
      return false;
    }
  });
  EXPECT_TRUE(loaded);
}

}  // namespace
}  // namespace zb
