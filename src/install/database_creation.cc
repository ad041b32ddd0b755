#include "install/database_creation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "database/mysql_connection.h"
#include "install/text_lines.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/process.h"

namespace zb {
namespace {

constexpr char kClientName[] = "mysql";

// A copy of fd numbered 3 or higher, closed on exec: the child gets it under the same number
// only when it is handed on, and it can never land on a standard handle.
FileDescriptor DuplicateAboveStandardHandles(FileDescriptor fd) {
  return FileDescriptor(fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + "`";
}

void WriteLinesToFile(const std::string& file_name, const std::vector<std::string>& lines) {
  ReplaceFileContent(file_name, JoinLines(lines));
}

std::vector<std::string> ClientDefaultOptionFiles() {
  std::vector<std::string> candidates = {"/etc/my.cnf", "/etc/mysql/my.cnf"};
  // The client finds the user's file through HOME alone.
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(std::string(home) + "/.my.cnf");
  std::vector<std::string> files;
  for (const std::string& file : candidates) {
    // An include line ends at the line end, so a name with one cannot be included.
    if (file.find_first_of("\n\r") == std::string::npos && FileExists(file)) files.push_back(file);
  }
  return files;
}

std::string ClientOptionFile(const std::string& password,
                             const std::vector<std::string>& default_files) {
  std::string text;
  for (const std::string& file : default_files) text += "!include " + file + "\n";
  // In double quotes the client reads every character as it stands, except the backslash
  // sequences, so those characters are written as sequences.
  std::string value = "\"";
  for (char c : password) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '"':
        value += "\\\"";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\b':
        value += "\\b";
        break;
      default:
        value += c;
    }
  }
  // Read last, so it wins over any password of the included files.
  return text + "[client]\npassword=" + value + "\"\n";
}

void StartMysqlClient(const std::string& user, const std::string& password,
                      const std::string& database, const std::string& script_file) {
  FileDescriptor script(open(script_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!script.IsOpen()) throw FileError(FileProblem("Unable to open file", script_file, errno));

  // The option file lives only in a pipe: the text is written and the write end closed
  // before the client starts, and the read end is handed on to the client alone.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw ProcessError(std::string("Failed to start \"mysql\": ") + std::strerror(errno));
  FileDescriptor read_end = DuplicateAboveStandardHandles(FileDescriptor(pipe_fds[0]));
  FileDescriptor write_end(pipe_fds[1]);
  fcntl(write_end.Get(), F_SETFL, O_NONBLOCK);  // a text beyond the pipe's capacity fails
  if (read_end.Get() < 0 ||
      !WriteAll(write_end.Get(), ClientOptionFile(password, ClientDefaultOptionFiles())))
    throw ProcessError("Failed to start \"mysql\": the password cannot be handed over");
  write_end.Reset();

  ProcessOptions options;
  // The client accepts this option only as its first argument. With it the client reads no
  // other option file, so its defaults come in through the includes of this one.
  options.arguments = {"--defaults-file=/dev/fd/" + std::to_string(read_end.Get()),
                       "--user=" + user, "--database=" + database};
  options.stdin_fd = script.Get();
  options.inherit_fds = {read_end.Get()};
  // The client runs on its own: whether it starts, and how it ends, is not reported.
  std::ignore = StartProcess(kClientName, options);
}

void CreateNewDatabase(TMySQL51Connection& connection, const ConnectionFields& fields,
                       const std::vector<std::string>& script_lines) {
  connection.Close();
  connection.HostName = fields.server;
  connection.Port = StrToInt(fields.port);
  connection.UserName = fields.user;
  connection.Password = fields.pass;
  // Every server has this database, so the connect does not depend on the one to create.
  connection.DatabaseName = "information_schema";
  if (fields.server_enabled) connection.Open();
  // With the test-server preset this connects first, with the values set above.
  connection.ExecuteDirect("CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(fields.db));
  // Takes effect at the next connect; the open connection stays where it is.
  connection.DatabaseName = fields.db;
  WriteLinesToFile(kInstallScriptFile, script_lines);
  StartMysqlClient(fields.user, fields.pass, fields.db, kInstallScriptFile);
}

}  // namespace zb
