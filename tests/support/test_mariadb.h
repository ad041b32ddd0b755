// The private MariaDB server of a test run (started by the CTest fixture "mariadb", see
// tests/database.cmake): its parameters, its general query log, and an admin connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zb::test {

struct MariaDbServer {
  std::string host;  // 127.0.0.1
  int port = 0;
  std::string socket;
  std::string user;  // a user with a password, granted all privileges
  std::string password;
  std::string log;  // the general query log
};

// The running server; throws std::runtime_error when the fixture has not started one.
const MariaDbServer& TestServer();

// A position in the general query log.
using LogMark = std::uintmax_t;
LogMark MarkLog();

// One entry of the general query log: the session (thread id), the command ("Connect",
// "Init DB", "Query", "Quit"...) and its argument (a statement may span several lines).
struct LogEntry {
  LogMark position = 0;  // where the entry starts in the log
  long thread = 0;
  std::string command;
  std::string argument;
};
std::vector<LogEntry> LogSince(LogMark mark);

// The statements ("Query" entries) since mark, in order, of the sessions that selected
// database (at connect or with "Init DB", also before mark). Tests run in parallel against one
// server, so each test works in a database of its own and looks at its own sessions only.
std::vector<std::string> QueriesSince(LogMark mark, const std::string& database);

// The entries of the sessions since mark that sent a statement containing marker, in order:
// a statement as it was sent, any other command as "<command> <argument>" ("Init DB x"), and
// neither "Connect" nor "Quit". For sessions that select no database of their own.
std::vector<std::string> SessionQueriesSince(LogMark mark, const std::string& marker);

// Every session since mark (its "Connect" argument, e.g. "zbtest@127.0.0.1 on  using
// TCP/IP", or "Access denied..." lines), for tests that look at connection attempts.
std::vector<LogEntry> ConnectsSince(LogMark mark);

// Runs statements as the test user over the socket, through the system's client library.
// Throws std::runtime_error with the server's text on failure.
void AdminExecute(const std::string& sql);
// The first column of each row of the result of sql.
std::vector<std::string> AdminColumn(const std::string& sql);
bool DatabaseExists(const std::string& name);

// A database with a name unique to this process, created on construction and dropped on
// destruction.
class ScopedDatabase {
 public:
  explicit ScopedDatabase(const std::string& prefix = "zbt");
  ~ScopedDatabase();
  ScopedDatabase(const ScopedDatabase&) = delete;
  ScopedDatabase& operator=(const ScopedDatabase&) = delete;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Waits, up to 30 seconds, until done() holds, for work of another process such as the mysql
// client; whether it came to hold.
bool WaitUntil(const std::function<bool()>& done);

// A name no other test process uses (prefix + pid + counter); nothing is created.
std::string UniqueName(const std::string& prefix);

}  // namespace zb::test
