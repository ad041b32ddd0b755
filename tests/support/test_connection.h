// The program's MySQL connection in tests against the private MariaDB server.
#pragma once

#include <dlfcn.h>

#include <string>

#include "database/mysql_connection.h"
#include "tests/support/test_mariadb.h"

namespace zb::test {

// Points connection at the test server as its test user, with database as its database.
inline void UseTestServer(TMySQL51Connection& connection, const std::string& database) {
  const MariaDbServer& server = TestServer();
  connection.HostName = server.host;
  connection.Port = server.port;
  connection.UserName = server.user;
  connection.Password = server.password;
  connection.DatabaseName = database;
}

// Whether the client library the connection loads at run time is loaded now.
inline bool ClientLibraryLoaded() {
  void* handle = dlopen("libmysqlclient.so", RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

}  // namespace zb::test
