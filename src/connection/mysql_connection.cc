#include "connection/mysql_connection.h"

#include <dlfcn.h>
#include <mysql.h>

#include "platform/errors.h"

namespace zb {
namespace {

// The client library, shared by every connection and loaded while one of them is open.
// Only its types and constants come from the build's headers; every function is looked up
// in the library that was loaded.
struct ClientLibrary {
  void* handle = nullptr;
  int users = 0;
  decltype(&mysql_server_init) server_init = nullptr;
  decltype(&mysql_server_end) server_end = nullptr;
  decltype(&mysql_get_client_info) get_client_info = nullptr;
  decltype(&mysql_init) init = nullptr;
  decltype(&mysql_real_connect) real_connect = nullptr;
  decltype(&mysql_select_db) select_db = nullptr;
  decltype(&mysql_real_query) real_query = nullptr;
  decltype(&mysql_store_result) store_result = nullptr;
  decltype(&mysql_free_result) free_result = nullptr;
  decltype(&mysql_next_result) next_result = nullptr;
  decltype(&mysql_field_count) field_count = nullptr;
  decltype(&mysql_error) error = nullptr;
  decltype(&mysql_close) close = nullptr;
};

ClientLibrary library;

constexpr char kLibraryName[] = "libmysqlclient.so";
constexpr char kLibraryName51[] = "libmysqlclient.so.16";
constexpr char kClientVersion[] = "5.1";

template <class F>
void Resolve(F& function, const char* name) {
  function = reinterpret_cast<F>(dlsym(library.handle, name));
  if (!function) {
    dlclose(library.handle);
    library = {};
    throw DatabaseError(std::string("The MySQL client library has no function ") + name + ".");
  }
}

// Bare names, so only the system's library search path is searched, never the working
// directory (where the installer keeps a copy for the application).
void AcquireLibrary() {
  if (library.users++ > 0) return;
  library.handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library.handle) library.handle = dlopen(kLibraryName51, RTLD_NOW | RTLD_LOCAL);
  if (!library.handle) {
    library = {};
    throw DatabaseError(std::string("Can not load default MySQL library (\"") + kLibraryName51 +
                        "\" or \"" + kLibraryName + "\"). Check your installation.");
  }
  Resolve(library.server_init, "mysql_server_init");
  Resolve(library.server_end, "mysql_server_end");
  Resolve(library.get_client_info, "mysql_get_client_info");
  Resolve(library.init, "mysql_init");
  Resolve(library.real_connect, "mysql_real_connect");
  Resolve(library.select_db, "mysql_select_db");
  Resolve(library.real_query, "mysql_real_query");
  Resolve(library.store_result, "mysql_store_result");
  Resolve(library.free_result, "mysql_free_result");
  Resolve(library.next_result, "mysql_next_result");
  Resolve(library.field_count, "mysql_field_count");
  Resolve(library.error, "mysql_error");
  Resolve(library.close, "mysql_close");
  library.server_init(0, nullptr, nullptr);
}

void ReleaseLibrary() {
  if (library.users == 0 || --library.users > 0) return;
  library.server_end();
  dlclose(library.handle);
  library = {};
}

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

TMySQL51Connection::~TMySQL51Connection() { Close(); }

void TMySQL51Connection::Open() {
  if (Connected()) return;
  AcquireLibrary();
  holds_library_ = true;
  try {
    std::string version = library.get_client_info();
    if (version.rfind(kClientVersion, 0) != 0)
      throw DatabaseError(
          "TMySQL51Connection can not work with the installed MySQL client version: Expected (" +
          std::string(kClientVersion) + "), got (" + version + ").");
    if (DatabaseName.empty())
      throw DatabaseError(Prefixed("Database connect string (DatabaseName) not filled in!"));
    MYSQL* mysql = library.init(nullptr);
    if (!mysql) throw DatabaseError(Prefixed("Server connect failed."));
    // The server's reason is left out: it may quote the user's input.
    if (!library.real_connect(mysql, OrNull(HostName), OrNull(UserName), Password.c_str(), nullptr,
                              static_cast<unsigned>(Port), nullptr, CLIENT_MULTI_RESULTS)) {
      library.close(mysql);
      throw DatabaseError(Prefixed("Server connect failed."));
    }
    if (library.select_db(mysql, DatabaseName.c_str()) != 0) {
      std::string reason = library.error(mysql);
      library.close(mysql);
      throw DatabaseError(Prefixed("Failed to select database: " + reason));
    }
    mysql_ = mysql;
  } catch (...) {
    holds_library_ = false;
    ReleaseLibrary();
    throw;
  }
  if (AfterConnect) {
    try {
      AfterConnect();
    } catch (...) {
      // A connection whose set-up failed is not left half prepared.
      Close();
      throw;
    }
  }
}

void TMySQL51Connection::Close() {
  if (mysql_) {
    if (Transaction && Transaction->active_) {
      try {
        Query("ROLLBACK");
      } catch (const DatabaseError&) {
        // The connection is going away; the server rolls back on its own.
      }
      Transaction->active_ = false;
    }
    library.close(mysql_);
    mysql_ = nullptr;
  }
  if (holds_library_) {
    holds_library_ = false;
    ReleaseLibrary();
  }
}

void TMySQL51Connection::ExecuteDirect(const std::string& sql) {
  if (!Connected()) Open();
  if (Transaction && !Transaction->Active()) Transaction->StartTransaction();
  Query(sql);
}

void TMySQL51Connection::Query(const std::string& sql) {
  if (!mysql_) throw DatabaseError(Prefixed("Not connected."));
  auto fail = [this] {
    throw DatabaseError(Prefixed("Error executing query: " + std::string(library.error(mysql_))));
  };
  if (library.real_query(mysql_, sql.data(), sql.size()) != 0) fail();
  // With multiple result sets every result must be read before the next statement.
  for (;;) {
    if (MYSQL_RES* result = library.store_result(mysql_)) {
      library.free_result(result);
    } else if (library.field_count(mysql_) != 0) {
      fail();
    }
    int next = library.next_result(mysql_);
    if (next < 0) break;
    if (next > 0) fail();
  }
}

TMySQL51Connection& TSQLTransaction::Connection() const {
  if (!DataBase) throw DatabaseError("Transaction has no database.");
  return *DataBase;
}

void TSQLTransaction::StartTransaction() {
  if (active_) return;
  TMySQL51Connection& connection = Connection();
  // Opening runs the after-connect statements, which may already start this transaction.
  if (!connection.Connected()) connection.Open();
  if (active_) return;
  connection.Query("START TRANSACTION");
  active_ = true;
}

void TSQLTransaction::Commit() {
  if (!active_) return;
  Connection().Query("COMMIT");
  active_ = false;
}

void TSQLTransaction::CommitRetaining() {
  if (!active_) return;
  Connection().Query("COMMIT");
  active_ = false;
  StartTransaction();
}

void TSQLTransaction::Rollback() {
  if (!active_) return;
  Connection().Query("ROLLBACK");
  active_ = false;
}

}  // namespace zb
