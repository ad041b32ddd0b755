// Creating the application's database and loading the installation script into it with the
// MySQL command-line client.
#pragma once

#include <string>
#include <vector>

namespace zb {

class TMySQL51Connection;

// The connection dialog's fields as the user left them.
struct ConnectionFields {
  std::string server, user, pass, db, port;
  bool server_enabled;  // false: the test-server preset
};

// The file the installation script is written to, in the working directory.
inline constexpr char kInstallScriptFile[] = "install.sql";

// Makes sure the database named in fields.db exists on the server of fields, sets it as the
// connection's database for the next connect, writes script_lines to "install.sql" and
// starts the MySQL command-line client on it without waiting. Errors before the client
// starts throw, and the later steps do not run.
void CreateNewDatabase(TMySQL51Connection& connection, const ConnectionFields& fields,
                       const std::vector<std::string>& script_lines);

// name as a quoted MySQL identifier: in back-quotes, back-quotes inside doubled.
std::string QuoteIdentifier(const std::string& name);

// Replaces file_name with the lines, each ended by a line feed. The new text goes to a
// temporary file beside it first, so a failed write leaves the old file as it was. Throws
// FileError.
void WriteLinesToFile(const std::string& file_name, const std::vector<std::string>& lines);

// The option files the mysql client reads by default, in its order, of those that exist
// now: /etc/my.cnf, /etc/mysql/my.cnf and $HOME/.my.cnf.
std::vector<std::string> ClientDefaultOptionFiles();

// The option file the client is started with instead of its defaults: it includes
// default_files first, so the client keeps its own server settings, and ends with the
// password, so no password of those files can override it.
std::string ClientOptionFile(const std::string& password,
                             const std::vector<std::string>& default_files);

// Starts "mysql" with user and the default database, script_file as its standard input and
// no host or port. The password reaches it through an option file in an inherited pipe,
// never through its arguments, its environment or a file on disk; that file takes the place
// of the client's default option files and includes them before the password.
void StartMysqlClient(const std::string& user, const std::string& password,
                      const std::string& database, const std::string& script_file);

}  // namespace zb
