#include "database/mysql_connection.h"

#include <mysql.h>

#include <memory>

#include "platform/errors.h"
#include "platform/shared_library.h"

namespace zb {
namespace {

constexpr char kLibraryName[] = "libmysqlclient.so";
constexpr char kLibraryName51[] = "libmysqlclient.so.16";
constexpr char kClientVersion[] = "5.1";

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// The client library and the functions the connection uses from it. Only its types and
// constants come from the build's headers; every function is looked up in the library that
// was loaded. One instance is shared by the open connections and unloaded with the last.
class ClientLibrary {
 public:
  // The loaded library, loading it when no connection holds it. Throws DatabaseError.
  static std::shared_ptr<const ClientLibrary> Acquire() {
    static std::weak_ptr<const ClientLibrary> loaded;
    if (auto library = loaded.lock()) return library;
    auto library = std::make_shared<const ClientLibrary>();
    loaded = library;
    return library;
  }

  // Bare names, so only the system's library search path is searched, never the working
  // directory (where the installer keeps a copy for the application).
  ClientLibrary() {
    if (!library_.Loaded()) library_ = SharedLibrary(kLibraryName51);
    if (!library_.Loaded()) {
      throw DatabaseError(std::string("Can not load default MySQL library (\"") + kLibraryName51 +
                          "\" or \"" + kLibraryName + "\"). Check your installation.");
    }
    Resolve(server_init, "mysql_server_init");
    Resolve(server_end, "mysql_server_end");
    Resolve(get_client_info, "mysql_get_client_info");
    Resolve(init, "mysql_init");
    Resolve(real_connect, "mysql_real_connect");
    Resolve(select_db, "mysql_select_db");
    Resolve(real_query, "mysql_real_query");
    Resolve(store_result, "mysql_store_result");
    Resolve(free_result, "mysql_free_result");
    Resolve(next_result, "mysql_next_result");
    Resolve(field_count, "mysql_field_count");
    Resolve(error, "mysql_error");
    Resolve(close, "mysql_close");
    server_init(0, nullptr, nullptr);
  }
  ~ClientLibrary() { server_end(); }
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;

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

 private:
  template <class F>
  void Resolve(F& function, const char* name) {
    function = library_.Function<F>(name);
    if (!function)
      throw DatabaseError(std::string("The MySQL client library has no function ") + name + ".");
  }

  SharedLibrary library_{kLibraryName};
};

void TMySQL51Connection::ServerClose::operator()(st_mysql* mysql) const { library->close(mysql); }

TMySQL51Connection::TMySQL51Connection() = default;

TMySQL51Connection::~TMySQL51Connection() { Close(); }

void TMySQL51Connection::Open() {
  if (Connected()) return;
  std::shared_ptr<const ClientLibrary> library = ClientLibrary::Acquire();
  std::string version = library->get_client_info();
  if (version.rfind(kClientVersion, 0) != 0)
    throw DatabaseError(
        "TMySQL51Connection can not work with the installed MySQL client version: Expected (" +
        std::string(kClientVersion) + "), got (" + version + ").");
  if (DatabaseName.empty())
    throw DatabaseError(Prefixed("Database connect string (DatabaseName) not filled in!"));
  ServerHandle mysql(library->init(nullptr), ServerClose{library.get()});
  if (!mysql) throw DatabaseError(Prefixed("Server connect failed."));
  // The server's reason is left out: it may quote the user's input.
  if (!library->real_connect(mysql.get(), OrNull(HostName), OrNull(UserName), Password.c_str(),
                             nullptr, static_cast<unsigned>(Port), nullptr, CLIENT_MULTI_RESULTS))
    throw DatabaseError(Prefixed("Server connect failed."));
  if (library->select_db(mysql.get(), DatabaseName.c_str()) != 0)
    throw DatabaseError(
        Prefixed("Failed to select database: " + std::string(library->error(mysql.get()))));
  library_ = std::move(library);
  mysql_ = std::move(mysql);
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
  if (mysql_ && Transaction && Transaction->active_) {
    try {
      Query("ROLLBACK");
    } catch (const DatabaseError&) {
      // The connection is going away; the server rolls back on its own.
    }
    Transaction->active_ = false;
  }
  mysql_.reset();    // closes the server connection first,
  library_.reset();  // then lets the library go when no other connection holds it
}

void TMySQL51Connection::ExecuteDirect(const std::string& sql) {
  if (!Connected()) Open();
  if (Transaction && !Transaction->Active()) Transaction->StartTransaction();
  Query(sql);
}

void TMySQL51Connection::Query(const std::string& sql) {
  if (!mysql_) throw DatabaseError(Prefixed("Not connected."));
  auto fail = [this] {
    throw DatabaseError(
        Prefixed("Error executing query: " + std::string(library_->error(mysql_.get()))));
  };
  if (library_->real_query(mysql_.get(), sql.data(), sql.size()) != 0) fail();
  // With multiple result sets every result must be read before the next statement.
  for (;;) {
    if (MYSQL_RES* result = library_->store_result(mysql_.get())) {
      library_->free_result(result);
    } else if (library_->field_count(mysql_.get()) != 0) {
      fail();
    }
    int next = library_->next_result(mysql_.get());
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
