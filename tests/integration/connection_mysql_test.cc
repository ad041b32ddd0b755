// TMySQL51Connection and TSQLTransaction against the test run's MariaDB server, through the
// 5.1 stand-in client library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/mysql_connection.h"
#include "platform/errors.h"
#include "tests/support/test_connection.h"
#include "tests/support/test_mariadb.h"

namespace zb {
namespace {

using test::ClientLibraryLoaded;
using Statements = std::vector<std::string>;

class MySqlConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Settings and links are in place but nothing is opened, so each test decides what causes the
    // first connect. The connection and the transaction refer to each other, and both directions
    // are set here.
    test::UseTestServer(connection_, database_.Name());
    connection_.Transaction = &transaction_;
    transaction_.DataBase = &connection_;
  }

  // Catches DatabaseError alone; an exception of another type escapes and fails the test instead
  // of passing as a message.
  std::string ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const DatabaseError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // Members are destroyed in reverse order, so the connection goes first, then the transaction,
  // and the database they use last.
  test::ScopedDatabase database_;
  TSQLTransaction transaction_;
  TMySQL51Connection connection_;
};

TEST_F(MySqlConnectionTest, StatementOnAClosedConnectionConnectsAndStartsTheTransaction) {
  // InnoDB is named because the test relies on a rollback, which a table without transactions
  // would ignore. The table is made before the mark and so stays out of the log.
  test::AdminExecute("CREATE TABLE `" + database_.Name() + "`.t (id INT) ENGINE=InnoDB");
  test::LogMark mark = test::MarkLog();
  connection_.ExecuteDirect("INSERT INTO t VALUES (1)");
  EXPECT_TRUE(connection_.Connected());
  EXPECT_TRUE(transaction_.Active());
  connection_.ExecuteDirect("INSERT INTO t VALUES (2)");
  connection_.Close();
  EXPECT_FALSE(connection_.Connected());
  EXPECT_FALSE(transaction_.Active());
  EXPECT_EQ(test::QueriesSince(mark, database_.Name()),
            (Statements{"START TRANSACTION", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)",
                        "ROLLBACK"}));
  // The count comes from a different session, so it shows what was really stored: both inserts
  // were undone by the close.
  EXPECT_EQ(test::AdminColumn("SELECT COUNT(*) FROM `" + database_.Name() + "`.t"),
            Statements{"0"});
}

TEST_F(MySqlConnectionTest, AfterConnectRunsOnEveryConnectAndCloseWithoutTransactionSendsNothing) {
  int connects = 0;
  connection_.AfterConnect = [&] { ++connects; };
  // Without a transaction object there is nothing to start on connect or to roll back on close, so
  // the log holds the one explicit statement.
  connection_.Transaction = nullptr;
  test::LogMark mark = test::MarkLog();
  connection_.Open();
  connection_.Close();
  connection_.Open();
  connection_.ExecuteDirect("SELECT 1");
  connection_.Close();
  // Two calls to Open give two calls of the handler; ExecuteDirect finds the connection open and
  // adds none.
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(test::QueriesSince(mark, database_.Name()), Statements{"SELECT 1"});
}

TEST_F(MySqlConnectionTest, CommitAndCommitRetaining) {
  test::AdminExecute("CREATE TABLE `" + database_.Name() + "`.t (id INT) ENGINE=InnoDB");
  test::LogMark mark = test::MarkLog();
  connection_.ExecuteDirect("INSERT INTO t VALUES (1)");
  transaction_.CommitRetaining();
  // The log cannot tell the two kinds of commit apart, as both show COMMIT followed by START
  // TRANSACTION. Active() can: it stays true after CommitRetaining and turns false after Commit,
  // where the next statement starts the new transaction.
  EXPECT_TRUE(transaction_.Active());
  connection_.ExecuteDirect("INSERT INTO t VALUES (2)");
  transaction_.Commit();
  EXPECT_FALSE(transaction_.Active());
  connection_.ExecuteDirect("INSERT INTO t VALUES (3)");
  transaction_.Rollback();
  // The transaction has already ended with the Rollback above, so closing adds no second ROLLBACK
  // to the list.
  connection_.Close();
  EXPECT_EQ(test::AdminColumn("SELECT id FROM `" + database_.Name() + "`.t ORDER BY id"),
            (Statements{"1", "2"}));
  EXPECT_EQ(test::QueriesSince(mark, database_.Name()),
            (Statements{"START TRANSACTION", "INSERT INTO t VALUES (1)", "COMMIT",
                        "START TRANSACTION", "INSERT INTO t VALUES (2)", "COMMIT",
                        "START TRANSACTION", "INSERT INTO t VALUES (3)", "ROLLBACK"}));
}

TEST_F(MySqlConnectionTest, ProcedureResultsAreReadSoTheNextStatementRuns) {
  // The semicolons inside BEGIN and END belong to a single CREATE PROCEDURE statement, so it is
  // accepted although a text of several statements is refused.
  connection_.ExecuteDirect("CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END");
  // Needs multiple result sets; a result left unread would block the next statement.
  connection_.ExecuteDirect("CALL p()");
  connection_.ExecuteDirect("CALL p()");
  connection_.ExecuteDirect("SELECT 3");
  EXPECT_TRUE(connection_.Connected());
}

TEST_F(MySqlConnectionTest, QueryErrorsCarryTheServerTextAndOneCallRunsOneStatement) {
  // rfind with position 0 tests for a prefix: 0 means the message starts with this text, and the
  // server's remaining words are left open.
  EXPECT_EQ(ErrorOf([&] {
              connection_.ExecuteDirect("SELEC 1");
            }).rfind("MySQL51 : Error executing query: You have an error in your SQL syntax", 0),
            0u);
  // Several statements in one call are refused, so a text cannot smuggle in a second one.
  EXPECT_NE(ErrorOf([&] {
              connection_.ExecuteDirect("CREATE TABLE a (i INT); CREATE TABLE b (i INT)");
            }).find("MySQL51 : Error executing query: "),
            std::string::npos);
  // Not even table a exists, so the text was refused as a whole and not cut off after its first
  // statement.
  EXPECT_EQ(test::AdminColumn("SHOW TABLES FROM `" + database_.Name() + "`"), Statements{});
  // A refused statement leaves the connection usable; this call would throw otherwise.
  connection_.ExecuteDirect("SELECT 1");
}

TEST_F(MySqlConnectionTest, ConnectErrors) {
  struct Case {
    const char* name;
    std::function<void(TMySQL51Connection&)> change;
    std::string message;
  } cases[] = {
      {"empty database", [](auto& c) { c.DatabaseName = ""; },
       "MySQL51 : Database connect string (DatabaseName) not filled in!"},
      {"wrong password", [](auto& c) { c.Password = "wrong-secret-xyz"; },
       "MySQL51 : Server connect failed."},
      {"unknown user", [](auto& c) { c.UserName = "nobody_here"; },
       "MySQL51 : Server connect failed."},
      {"closed port", [](auto& c) { c.Port = 1; }, "MySQL51 : Server connect failed."},
      {"unknown database", [](auto& c) { c.DatabaseName = "no_such_db_zb"; },
       "MySQL51 : Failed to select database: Unknown database 'no_such_db_zb'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case keeps one case's change from reaching the next.
    TMySQL51Connection connection;
    test::UseTestServer(connection, database_.Name());
    c.change(connection);
    std::string message = ErrorOf([&] { connection.Open(); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find(connection.Password), std::string::npos);
    EXPECT_FALSE(connection.Connected());
    // The fixture's own connection is never opened in this test, so a library still loaded here
    // would have been left by the failed Open, while its connection object still exists.
    EXPECT_FALSE(ClientLibraryLoaded());
  }
}

TEST_F(MySqlConnectionTest, LibraryIsReleasedWhenNoConnectionUsesIt) {
  // Holds if no connection from an earlier test in the same process is still open, since the
  // library is shared by the whole process.
  EXPECT_FALSE(ClientLibraryLoaded());
  TMySQL51Connection second;
  test::UseTestServer(second, database_.Name());
  connection_.Open();
  second.Open();
  connection_.Close();
  // One of two users has closed, so the library must stay; unloading it now would pull the code
  // from under the second connection, which the next statement exercises.
  EXPECT_TRUE(ClientLibraryLoaded());
  second.ExecuteDirect("SELECT 1");
  second.Close();
  EXPECT_FALSE(ClientLibraryLoaded());
  // And it loads again for the next connect.
  connection_.ExecuteDirect("SELECT 1");
  EXPECT_TRUE(connection_.Connected());
}

}  // namespace
}  // namespace zb
