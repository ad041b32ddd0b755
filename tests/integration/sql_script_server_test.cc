// The script runner against the private MariaDB server: the statements the server received
// and what stayed in the database once the connection closed (closing rolls back what the
// script left uncommitted).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/mysql_connection.h"
#include "install/database_creation.h"
#include "install/sql_script.h"
#include "platform/errors.h"
#include "tests/support/test_connection.h"
#include "tests/support/test_mariadb.h"

namespace zb {
namespace {

using Lines = std::vector<std::string>;

// One script run and all it must leave behind. An empty error means the script must run to its
// end; otherwise the exact text is compared. The expected queries also hold the START TRANSACTION
// and ROLLBACK that no script line asks for.
struct Case {
  const char* name;
  Lines script;
  Lines queries;      // what the server received, in order
  Lines rows;         // table t after the connection closed (uncommitted work rolled back)
  std::string error;  // the error that stopped the run, if any
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScriptServerTest : public ::testing::TestWithParam<Case> {};

// Each case gets a database of its own, so rows from one script cannot show up in the next.
TEST_P(ScriptServerTest, ServerReceives) {
  const Case& c = GetParam();
  test::ScopedDatabase database;
  test::AdminExecute("CREATE TABLE " + database.Name() + ".t (a VARCHAR(40))");

  // Transaction and connection point at each other, and both links are set before the script is
  // given the transaction.
  TSQLTransaction transaction;
  TMySQL51Connection connection;
  transaction.DataBase = &connection;
  connection.Transaction = &transaction;
  test::UseTestServer(connection, database.Name());
  TSQLScript script;
  script.SetTransaction(&transaction);
  script.SetScript(c.script);

  // Marked after the table is made and the connection set up, so that only later statements are
  // compared.
  test::LogMark mark = test::MarkLog();
  std::string error;
  try {
    // The error stays empty when nothing is thrown, so one comparison covers both passing and
    // failing scripts.
    script.Execute();
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
  // A failure leaves what ran before it as it was: the transaction is still open.
  if (!c.error.empty() && !c.queries.empty()) {
    EXPECT_TRUE(transaction.Active());
  }
  // Closing has to come before both checks: it sends the final ROLLBACK listed in the queries, and
  // the rows must be read without the uncommitted work.
  connection.Close();
  EXPECT_EQ(test::QueriesSince(mark, database.Name()), c.queries);
  // Rows come back sorted, not in insertion order: the first case inserts x;y first but expects it
  // last.
  EXPECT_EQ(test::AdminColumn("SELECT a FROM " + database.Name() + ".t ORDER BY a"), c.rows);
}

// A COMMIT is followed at once by a new START TRANSACTION, even at the end of a script, hence the
// closing START TRANSACTION and ROLLBACK in many cases. In CommitsAndNoAutomaticCommit, 1 and 2
// are each committed, COMMIT RETAIN arriving as a plain COMMIT, while 3 is rolled back, which
// leaves rows 1 and 2. SET TERM and # lines steer the runner and are not expected at the server.
const Case kCases[] = {
    {"StatementsCommentsQuotes",
     {"INSERT INTO t VALUES ('x;y') /* a; b */;", "-- note: 'quoted;'",
      "INSERT INTO t VALUES (\"it's\"), ('two", "lines');", "COMMIT;"},
     {"START TRANSACTION", "INSERT INTO t VALUES ('x;y') /* a; b */",
      "-- note: 'quoted;'\nINSERT INTO t VALUES (\"it's\"), ('two\nlines')", "COMMIT",
      "START TRANSACTION", "ROLLBACK"},
     {"it's", "two\nlines", "x;y"},
     ""},
    {"SetTermForAProcedure",
     {"SET TERM ^ ;",
      "CREATE PROCEDURE p() BEGIN INSERT INTO t VALUES ('p1'); "
      "INSERT INTO t VALUES ('p2'); END^",
      "SET TERM ; ^", "CALL p();", "COMMIT WORK;"},
     {"START TRANSACTION",
      "CREATE PROCEDURE p() BEGIN INSERT INTO t VALUES ('p1'); INSERT INTO t VALUES ('p2'); END",
      "CALL p()", "COMMIT", "START TRANSACTION", "ROLLBACK"},
     {"p1", "p2"},
     ""},
    {"CommitsAndNoAutomaticCommit",
     {"INSERT INTO t VALUES ('1');", "COMMIT;", "INSERT INTO t VALUES ('2');", "COMMIT RETAIN;",
      "INSERT INTO t VALUES ('3');"},
     {"START TRANSACTION", "INSERT INTO t VALUES ('1')", "COMMIT", "START TRANSACTION",
      "INSERT INTO t VALUES ('2')", "COMMIT", "START TRANSACTION", "INSERT INTO t VALUES ('3')",
      "ROLLBACK"},
     {"1", "2"},
     ""},
    {"DefinesAndConditions",
     {"#DEFINE MYSQL5;", "#IFDEF mysql5;", "INSERT INTO t VALUES ('if');", "#ELSE;",
      "INSERT INTO t VALUES ('else');", "#ENDIF;", "#IFNDEF MYSQL5;",
      "INSERT INTO t VALUES ('ifndef');", "#ENDIF;", "COMMIT;"},
     {"START TRANSACTION", "INSERT INTO t VALUES ('if')", "COMMIT", "START TRANSACTION",
      "ROLLBACK"},
     {"if"},
     ""},
    {"ColonsAreSentAsTheyStand",
     {"INSERT INTO t VALUES (':a'), (CONCAT(':', 'b'));", "COMMIT;"},
     {"START TRANSACTION", "INSERT INTO t VALUES (':a'), (CONCAT(':', 'b'))", "COMMIT",
      "START TRANSACTION", "ROLLBACK"},
     {":a", ":b"},
     ""},
    {"FirstFailingStatementStops",
     {"INSERT INTO t VALUES ('before');", "COMMIT;", "INSERT INTO t VALUES ('kept');",
      "SELEC oops;", "INSERT INTO t VALUES ('after');"},
     {"START TRANSACTION", "INSERT INTO t VALUES ('before')", "COMMIT", "START TRANSACTION",
      "INSERT INTO t VALUES ('kept')", "SELEC oops", "ROLLBACK"},
     {"before"},
     "MySQL51 : Error executing query: You have an error in your SQL syntax; check the manual "
     "that corresponds to your MariaDB server version for the right syntax to use near 'SELEC "
     "oops' at line 1"},
    {"DirectiveErrorStops",
     {"INSERT INTO t VALUES ('before');", "#ELSE;", "INSERT INTO t VALUES ('after');"},
     {"START TRANSACTION", "INSERT INTO t VALUES ('before')", "ROLLBACK"},
     {},
     "#ELSE without #IFDEF"},
};

// The case name becomes the end of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScriptServerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zb
