// Loading the client library. Each test runs in a process of its own whose library search
// path CTest sets: the system's own client library under the name "libmysqlclient.so" for
// the version rule, an empty folder for the load message.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "database/mysql_connection.h"
#include "platform/errors.h"
#include "tests/support/scoped_current_directory.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

std::string OpenError(TMySQL51Connection& connection) {
  try {
    connection.Open();
  } catch (const DatabaseError& e) {
    return e.what();
  }
  return "(no error)";
}

bool Loaded(const char* name) {
  void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(ClientLibrary, RefusesAVersionOtherThan51) {
  TMySQL51Connection connection;
  connection.DatabaseName = "test";
  std::string message = OpenError(connection);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      message, match,
      std::regex(R"(TMySQL51Connection can not work with the installed MySQL client version: )"
                 R"(Expected \(5\.1\), got \(([0-9][^)]*)\)\.)")))
      << message;
  EXPECT_NE(match[1].str().rfind("5.1", 0), 0u);
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(Loaded("libmysqlclient.so"));
}

TEST(ClientLibrary, ReportsWhenNoLibraryLoads) {
  for (const char* name : {"libmysqlclient.so", "libmysqlclient.so.16"}) {
    if (void* system_library = dlopen(name, RTLD_LAZY)) {
      dlclose(system_library);
      GTEST_SKIP() << "This system provides " << name
                   << " in its library search path, so no test process can fail to load it.";
    }
  }
  // A usable library in the working directory must not be picked up: the installer keeps
  // the application's copy there.
  fs::path folder = fs::temp_directory_path() / ("zb_load_" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::copy_file(fs::path(ZB_MYSQLCLIENT51_DIR) / "libmysqlclient.so", folder / "libmysqlclient.so",
                fs::copy_options::overwrite_existing);
  std::string message, again;
  TMySQL51Connection connection;
  connection.DatabaseName = "test";
  {
    test::ScopedCurrentDirectory cwd(folder);
    message = OpenError(connection);
    // Twice: a failed load leaves nothing behind that a second attempt would trip over.
    again = OpenError(connection);
  }
  fs::remove_all(folder);
  EXPECT_EQ(message,
            "Can not load default MySQL library (\"libmysqlclient.so.16\" or "
            "\"libmysqlclient.so\"). Check your installation.");
  EXPECT_EQ(again, message);
  EXPECT_FALSE(connection.Connected());
}

}  // namespace
}  // namespace zb
