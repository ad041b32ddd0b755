// Runs the database creation of the "Create new database" button in a process of its own,
// for tests that need the client library's defaults as this process's environment sets them
// (the library reads them once per process).
//
//   create_database <server> <user> <pass> <db> <port> <server enabled: 0|1> [script line...]
//
// Exits 0 when the client was started, 1 with the error on standard error otherwise.
#include <iostream>
#include <string>
#include <vector>

#include "database/mysql_connection.h"
#include "install/database_creation.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: create_database server user pass db port enabled [line...]\n";
    return 2;
  }
  zb::TSQLTransaction transaction;
  zb::TMySQL51Connection connection;
  transaction.DataBase = &connection;
  connection.Transaction = &transaction;
  try {
    zb::CreateNewDatabase(
        connection, {argv[1], argv[2], argv[3], argv[4], argv[5], std::string(argv[6]) == "1"},
        std::vector<std::string>(argv + 7, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  connection.Close();
  return 0;
}
