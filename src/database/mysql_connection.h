// The connection to a MySQL server through the MySQL 5.1 client library, loaded at run time,
// and the transaction that every statement runs in. No GUI.
#pragma once

#include <functional>
#include <memory>
#include <string>

struct st_mysql;

namespace zb {

class TSQLTransaction;
class ClientLibrary;

class TMySQL51Connection {
 public:
  TMySQL51Connection();
  ~TMySQL51Connection();
  TMySQL51Connection(const TMySQL51Connection&) = delete;
  TMySQL51Connection& operator=(const TMySQL51Connection&) = delete;

  std::string HostName, UserName, Password, DatabaseName;
  int Port = 0;
  TSQLTransaction* Transaction = nullptr;
  // Runs after every successful connect.
  std::function<void()> AfterConnect;

  // Loads the client library, checks its version, connects, selects DatabaseName and runs
  // AfterConnect. Throws DatabaseError; on failure the connection stays closed.
  void Open();
  // Rolls back an active transaction and closes the server connection. Never throws.
  void Close();
  bool Connected() const { return mysql_ != nullptr; }

  // Runs sql on the server through the transaction (starting it when it is not active),
  // connecting first if closed. Every result is read and dropped. Throws
  // DatabaseError("MySQL51 : Error executing query: <server text>").
  void ExecuteDirect(const std::string& sql);

  std::string Name() const { return "MySQL51"; }

 private:
  friend class TSQLTransaction;
  // Sends one statement on the open connection and drains its results.
  void Query(const std::string& sql);
  std::string Prefixed(const std::string& message) const { return Name() + " : " + message; }

  struct ServerClose {
    const ClientLibrary* library;
    void operator()(st_mysql* mysql) const;
  };
  using ServerHandle = std::unique_ptr<st_mysql, ServerClose>;
  // Declared in this order, so the server connection is closed before the library goes.
  std::shared_ptr<const ClientLibrary> library_;
  ServerHandle mysql_;
};

class TSQLTransaction {
 public:
  TMySQL51Connection* DataBase = nullptr;

  bool Active() const { return active_; }
  // Connects the database if needed and sends "START TRANSACTION".
  void StartTransaction();
  // "COMMIT"; the transaction ends.
  void Commit();
  // "COMMIT", then a new transaction starts at once.
  void CommitRetaining();
  // "ROLLBACK"; the transaction ends.
  void Rollback();

 private:
  friend class TMySQL51Connection;
  TMySQL51Connection& Connection() const;
  bool active_ = false;
};

}  // namespace zb
