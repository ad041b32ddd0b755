/*
 * Gives tests two ways into a running MariaDB server: SQL sent over its Unix socket, and its
 * general query log read as a file. The server's parameters are loaded once from a key=value file
 * and then shared by the whole process. A test takes a log position first, lets the code under
 * test work, and then passes that position to a function that parses the log again and picks
 * entries by session. The SQL helpers open a new connection for each call, so USE, variables and
 * temporary tables do not carry over from one call to the next.
 */
#include "tests/support/test_mariadb.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zb::test {
namespace {

std::string ServerEnvFile() {
  // The environment variable wins over the compiled-in path of the macro with the same name.
  if (const char* file = std::getenv("ZB_MARIADB_ENV")) return file;
  return ZB_MARIADB_ENV;
}

MariaDbServer ReadServer() {
  std::ifstream in(ServerEnvFile());
  if (!in)
    throw std::runtime_error("No test MariaDB server: " + ServerEnvFile() +
                             " is missing (the CTest fixture \"mariadb\" starts it)");
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    // Splits at the first '=' only, so "password=a=b" gives "a=b". Lines without '=' are skipped,
    // and of equal keys the last one counts.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  MariaDbServer server;
  // A key absent from the file becomes an empty text here, and port 0, rather than an error.
  server.host = values["host"];
  server.port = std::atoi(values["port"].c_str());
  server.socket = values["socket"];
  server.user = values["user"];
  server.password = values["password"];
  server.log = values["log"];
  return server;
}

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};

std::unique_ptr<MYSQL, MysqlCloser> AdminConnect() {
  const MariaDbServer& server = TestServer();
  // The handle has its owner before the connect, so a failed connect closes it too, after the
  // error text has been copied into the exception.
  std::unique_ptr<MYSQL, MysqlCloser> mysql(mysql_init(nullptr));
  if (!mysql_real_connect(mysql.get(), nullptr, server.user.c_str(), server.password.c_str(),
                          nullptr, 0, server.socket.c_str(), CLIENT_MULTI_STATEMENTS))
    throw std::runtime_error("Admin connect failed: " + std::string(mysql_error(mysql.get())));
  return mysql;
}

// Runs sql and hands each result set to on_result.
template <class F>
void AdminRun(const std::string& sql, F on_result) {
  auto mysql = AdminConnect();
  auto fail = [&] {
    throw std::runtime_error("Admin statement failed: " + std::string(mysql_error(mysql.get())) +
                             " in: " + sql);
  };
  if (mysql_real_query(mysql.get(), sql.data(), sql.size()) != 0) fail();
  // With several statements in sql, each result must be taken before the next can be read. No
  // result set is normal for a statement without columns; a non-zero field count means that
  // fetching one failed. mysql_next_result() gives 0 for another result, -1 at the end and more
  // than 0 for an error.
  for (;;) {
    if (MYSQL_RES* result = mysql_store_result(mysql.get())) {
      on_result(result);
      mysql_free_result(result);
    } else if (mysql_field_count(mysql.get()) != 0) {
      fail();
    }
    int next = mysql_next_result(mysql.get());
    if (next < 0) break;
    if (next > 0) fail();
  }
}

// "240101 12:00:00\t    5 Query\tSELECT 1" or "\t\t    5 Query\tSELECT 1"; other lines
// continue the argument of the entry before them.
const std::regex kEntryLine(
    R"(^(?:\d{6}\s+\d{1,2}:\d{2}:\d{2})?\t+\s*(\d+) ([A-Za-z ]+?)(?:\t(.*))?$)");

}  // namespace

const MariaDbServer& TestServer() {
  // Initialized on the first call, also when threads race for it. If ReadServer() throws, the next
  // call tries again.
  static const MariaDbServer server = ReadServer();
  return server;
}

LogMark MarkLog() {
  // Opened at the end, so the position is the file's size. A log that cannot be opened gives 0,
  // which later means reading from the start.
  std::ifstream in(TestServer().log, std::ios::binary | std::ios::ate);
  return in ? static_cast<LogMark>(in.tellg()) : 0;
}

std::vector<LogEntry> LogSince(LogMark mark) {
  std::ifstream in(TestServer().log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(mark));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A line still being written has no line end yet.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::vector<LogEntry> entries;
  std::istringstream lines(text);
  LogMark position = mark;
  // getline() drops the line end, hence the + 1: a 20-byte line at 100 puts the next one at 121.
  // Continuation lines move the position as well.
  for (std::string line; std::getline(lines, line); position += line.size() + 1) {
    std::smatch match;
    if (std::regex_match(line, match, kEntryLine)) {
      entries.push_back({position, std::stol(match[1]), match[2], match[3]});
    } else if (!entries.empty()) {
      // Continuation lines ahead of the first entry are dropped, as their entry began before the
      // mark.
      entries.back().argument += "\n" + line;
    }
  }
  return entries;
}

std::vector<std::string> QueriesSince(LogMark mark, const std::string& database) {
  // Reads from the start, because a session may have chosen its database before mark; the mark is
  // applied only when the statements are picked.
  std::vector<LogEntry> entries = LogSince(0);
  std::set<long> sessions;
  for (const LogEntry& entry : entries) {
    // The blanks around the name keep "zbt_7_1" from matching a connect to "zbt_7_12".
    if ((entry.command == "Init DB" && entry.argument == database) ||
        (entry.command == "Connect" &&
         entry.argument.find(" on " + database + " ") != std::string::npos))
      sessions.insert(entry.thread);
  }
  std::vector<std::string> queries;
  for (const LogEntry& entry : entries)
    if (entry.position >= mark && entry.command == "Query" && sessions.count(entry.thread))
      queries.push_back(entry.argument);
  return queries;
}

std::vector<std::string> SessionQueriesSince(LogMark mark, const std::string& marker) {
  std::vector<LogEntry> entries = LogSince(mark);
  std::set<long> sessions;
  // Sessions are collected in a pass of their own, so statements sent before the one with the
  // marker are returned too.
  for (const LogEntry& entry : entries)
    if (entry.command == "Query" && entry.argument.find(marker) != std::string::npos)
      sessions.insert(entry.thread);
  std::vector<std::string> queries;
  for (const LogEntry& entry : entries)
    if (sessions.count(entry.thread) && entry.command != "Connect" && entry.command != "Quit")
      queries.push_back(entry.command == "Query" ? entry.argument
                                                 : entry.command + " " + entry.argument);
  return queries;
}

std::vector<LogEntry> ConnectsSince(LogMark mark) {
  std::vector<LogEntry> connects;
  for (LogEntry& entry : LogSince(mark))
    if (entry.command == "Connect") connects.push_back(std::move(entry));
  return connects;
}

void AdminExecute(const std::string& sql) {
  AdminRun(sql, [](MYSQL_RES*) {});
}

std::vector<std::string> AdminColumn(const std::string& sql) {
  std::vector<std::string> column;
  AdminRun(sql, [&](MYSQL_RES* result) {
    while (MYSQL_ROW row = mysql_fetch_row(result)) column.push_back(row[0] ? row[0] : "");
  });
  return column;
}

bool DatabaseExists(const std::string& name) {
  for (const std::string& database : AdminColumn("SHOW DATABASES"))
    if (database == name) return true;
  return false;
}

bool WaitUntil(const std::function<bool()>& done) {
  // 300 pauses of 100 ms make the 30 seconds, to which the time spent in done() is added. The
  // check after the loop covers the last pause.
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid separates test processes running in parallel, the atomic counter the threads and calls
  // within one: "zbt" may give "zbt_4711_1", then "zbt_4711_2".
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

ScopedDatabase::ScopedDatabase(const std::string& prefix) : name_(UniqueName(prefix)) {
  AdminExecute("CREATE DATABASE `" + name_ + "`");
}

ScopedDatabase::~ScopedDatabase() {
  try {
    // IF EXISTS lets a test drop the database itself. An exception must not leave a destructor, as
    // that would end the process.
    AdminExecute("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (const std::exception&) {
    // The server is going away with the fixture anyway.
  }
}

}  // namespace zb::test
