// The connection dialog driven through its handlers against the test run's MariaDB server:
// config.ini on disk, the dialog's visibility, and the statements the server received.
#include "connection/connection_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "install/instalation_form.h"
#include "platform/errors.h"
#include "platform/gui/application.h"
#include "tests/support/message_dialog.h"
#include "tests/support/scoped_current_directory.h"
#include "tests/support/scoped_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_connection.h"
#include "tests/support/test_mariadb.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::ClientLibraryLoaded;
using test::ReadFile;
using test::TestServer;
using Section = std::map<std::string, std::string>;
using Statements = std::vector<std::string>;

// The sections of an INI text as written: "[name]" lines, then "key=value" lines.
std::map<std::string, Section> ParseIni(const std::string& text) {
  // Splitting is literal: blanks and quotes stay in the text, and a key that stands before a
  // header lands in the section named "". A comparison with the result therefore checks how the
  // file was spelled, not merely what a lenient reader would make of it.
  std::map<std::string, Section> sections;
  std::istringstream lines(text);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    // The length test comes first because front() and back() must not be called on an empty line.
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      // Indexing creates the entry, so a header without keys still shows up as an empty section
      // and makes a whole-map comparison fail.
      sections[section];
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      // The split is at the first "=", which keeps values that end in one: "eIP=aGVsbG8gaXA="
      // gives the key "eIP" and the value "aGVsbG8gaXA=". If a key occurs twice, the later value
      // replaces the earlier one.
      sections[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return sections;
}

// Each test gets a fresh folder as its working directory, because the dialog's files are named by
// relative paths. "config.ini" therefore does not exist until the test or the dialog writes it.
class ConnectionFormTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / test::UniqueName("zb_connection");
    fs::create_directories(folder_);
    // The folder has to exist before it can become the working directory, and the form is built
    // after that so that relative paths already point into it.
    cwd_.emplace(folder_);
    form_ = std::make_unique<TConnectionForm>(
        TestServerSecrets{"aGVsbG8gaXA=", "dXNlcmJsb2M=", "cGFzc2Jsb2M="});
    // The dialog starts visible, so a later check that it is hidden proves that a handler closed
    // it.
    form_->Show();
  }

  void TearDown() override {
    // The order matters: the form, with any open connection, goes while the folder is still
    // current, then the working directory is left, and then the folder can be removed.
    form_.reset();
    cwd_.reset();
    fs::remove_all(folder_);
  }

  // "Connect to localhost", then the test server's own values.
  void FillLocal(const std::string& database) {
    // The preset comes first because it writes all five fields and enables them. Clicked after the
    // SetText calls it would put "localhost", "root" and "test" back over the test server's
    // values.
    form_->btnlocClick();
    form_->server.SetText(TestServer().host);
    form_->port.SetText(std::to_string(TestServer().port));
    form_->user.SetText(TestServer().user);
    form_->pass.SetText(TestServer().password);
    form_->db.SetText(database);
  }

  // Returns the message instead of the exception, so one comparison covers conversion, validation
  // and database errors alike. An Accept that unexpectedly succeeds yields "(no error)", which
  // then shows up in the failure output.
  std::string AcceptError() {
    try {
      form_->ToolButton1Click();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::map<std::string, Section> Config() const { return ParseIni(ReadFile("config.ini")); }

  fs::path folder_;
  std::optional<test::ScopedCurrentDirectory> cwd_;
  std::unique_ptr<TConnectionForm> form_;
};

TEST_F(ConnectionFormTest, AcceptLocalConnectsWritesFiveKeysAndCloses) {
  test::ScopedDatabase database;
  FillLocal(database.Name());
  // The mark is set after the database was created, so the setup's own statements stay out of the
  // list compared below.
  test::LogMark mark = test::MarkLog();
  form_->ToolButton1Click();

  EXPECT_FALSE(form_->Visible());
  EXPECT_TRUE(form_->MySQL51.Connected());
  // The transaction object still counts as active although the server has received a COMMIT: that
  // one was sent as a plain statement. This is why a second Accept begins with a ROLLBACK.
  EXPECT_TRUE(form_->SQLTransaction1.Active());
  // Comparing the whole map also rules out additional keys and sections, such as the encrypted
  // values or "GENERAL".
  EXPECT_EQ(Config(), (std::map<std::string, Section>{{"SERVER",
                                                       {{"IP", TestServer().host},
                                                        {"port", std::to_string(TestServer().port)},
                                                        {"USER", TestServer().user},
                                                        {"PASS", TestServer().password},
                                                        {"DATABASE", database.Name()}}}}));
  // The file holds the password in plain text, so a newly created one is readable and writable by
  // its owner alone.
  EXPECT_EQ(fs::status("config.ini").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::QueriesSince(mark, database.Name()),
            (Statements{"START TRANSACTION", "SET autocommit=1", "COMMIT", "Set names utf8"}));

  // Accept again: the open connection is closed first, its transaction rolled back.
  form_->Show();
  mark = test::MarkLog();
  form_->ToolButton1Click();
  EXPECT_EQ(test::QueriesSince(mark, database.Name()),
            (Statements{"ROLLBACK", "START TRANSACTION", "SET autocommit=1", "COMMIT",
                        "Set names utf8"}));
}

TEST_F(ConnectionFormTest, AcceptTestServerWritesEncryptedValuesWithoutConnecting) {
  form_->btntestClick();
  form_->ToolButton1Click();
  // The three encrypted values are the ones SetUp passed to the form, written unchanged. The plain
  // keys are present but empty.
  const std::map<std::string, Section> expected{{"SERVER",
                                                 {{"IP", ""},
                                                  {"USER", ""},
                                                  {"PASS", ""},
                                                  {"eIP", "aGVsbG8gaXA="},
                                                  {"eUSER", "dXNlcmJsb2M="},
                                                  {"ePASS", "cGFzc2Jsb2M="},
                                                  {"port", "3306"},
                                                  {"DATABASE", "zembase"}}},
                                                {"GENERAL", {{"language", "en"}}}};
  EXPECT_EQ(Config(), expected);
  EXPECT_TRUE(form_->Visible());
  EXPECT_FALSE(form_->MySQL51.Connected());
  EXPECT_FALSE(ClientLibraryLoaded()) << "the test server branch must not try to connect";

  std::string first = ReadFile("config.ini");
  form_->ToolButton1Click();
  // The raw text is compared as well, because ParseIni keeps the last of two equal keys and would
  // hide a key that was appended a second time.
  EXPECT_EQ(ReadFile("config.ini"), first);
  EXPECT_EQ(Config(), expected);
  EXPECT_TRUE(form_->Visible());
  EXPECT_FALSE(ClientLibraryLoaded());
  // The store still reads its own section.
  form_->FormShow();
  EXPECT_EQ(form_->port.Text(), "3306");
  EXPECT_EQ(form_->db.Text(), "zembase");
}

TEST_F(ConnectionFormTest, AcceptLocalAfterTestServerKeepsTheEncryptedValues) {
  form_->btntestClick();
  form_->ToolButton1Click();
  test::ScopedDatabase database;
  FillLocal(database.Name());
  form_->ToolButton1Click();

  // A non-const copy is needed for operator[]. A key missing from the file reads as "" here, which
  // fails the comparisons below just as a different value would.
  std::map<std::string, Section> config = Config();
  EXPECT_EQ(config["SERVER"]["eIP"], "aGVsbG8gaXA=");
  EXPECT_EQ(config["SERVER"]["eUSER"], "dXNlcmJsb2M=");
  EXPECT_EQ(config["SERVER"]["ePASS"], "cGFzc2Jsb2M=");
  EXPECT_EQ(config["SERVER"]["IP"], TestServer().host);
  EXPECT_EQ(config["SERVER"]["USER"], TestServer().user);
  EXPECT_EQ(config["SERVER"]["PASS"], TestServer().password);
  EXPECT_EQ(config["SERVER"]["DATABASE"], database.Name());
  EXPECT_EQ(config["GENERAL"]["language"], "en");
  EXPECT_FALSE(form_->Visible());
}

// The cases share one form and one folder. Each starts from values that would connect and then
// spoils one setting, so the message can be traced to that change.
TEST_F(ConnectionFormTest, FailedAcceptWritesNothingAndKeepsTheDialogOpen) {
  test::ScopedDatabase database;
  struct Case {
    const char* name;
    std::function<void(TConnectionForm&)> change;
    std::string message;
  } cases[] = {
      {"empty database", [](auto& f) { f.db.SetText(""); },
       "MySQL51 : Database connect string (DatabaseName) not filled in!"},
      {"wrong password", [](auto& f) { f.pass.SetText("not-the-password-42"); },
       "MySQL51 : Server connect failed."},
      {"unknown database", [](auto& f) { f.db.SetText("zb_no_such_database"); },
       "MySQL51 : Failed to select database: Unknown database 'zb_no_such_database'"},
      {"port not a number", [](auto& f) { f.port.SetText("abc"); },
       "\"abc\" is an invalid integer"},
      {"port not a number, test server",
       [](auto& f) {
         // The preset must come before the port, since it resets the port to "3306" and would wipe
         // out the bad value.
         f.btntestClick();
         f.port.SetText("33o6");
       },
       "\"33o6\" is an invalid integer"},
      // A line break would let the value add keys of its own to config.ini.
      {"port with a line break",
       [](auto& f) { f.port.SetText("\n" + std::to_string(TestServer().port)); },
       "A connection setting must be a single line."},
      {"port with a line break, test server",
       [](auto& f) {
         // Here too the preset goes first, or its own "3306" would replace the value with the line
         // break.
         f.btntestClick();
         f.port.SetText("\n3306");
       },
       "A connection setting must be a single line."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->Show();
    FillLocal(database.Name());
    c.change(*form_);
    std::string password = form_->pass.Text();
    EXPECT_EQ(AcceptError(), c.message);
    // With the test server preset the password is empty, and find("") returns 0 rather than npos,
    // so the check would fail for no reason.
    if (!password.empty()) {
      EXPECT_EQ(c.message.find(password), std::string::npos);
    }
    // No case removes the file, so a config.ini written by one case would also fail the ones after
    // it.
    EXPECT_FALSE(fs::exists("config.ini"));
    EXPECT_TRUE(form_->Visible());
    // Closing makes the next case connect anew with its own values, whatever state this one left
    // behind.
    form_->MySQL51.Close();
  }
}

TEST_F(ConnectionFormTest, FormShowFillsTheFieldsFromConfigIni) {
  // No config.ini: five empty fields, enabled.
  form_->FormShow();
  for (TEdit* edit : {&form_->server, &form_->user, &form_->pass, &form_->db, &form_->port}) {
    EXPECT_EQ(edit->Text(), "");
    EXPECT_TRUE(edit->Enabled());
  }

  // The text tries the reader's tolerance: a decoy "IP" in another section, a lower-case section
  // name, blanks around "=", a quoted user and no "PASS" key. The temporary stream is destroyed at
  // the end of the statement, so the file is complete before FormShow reads it.
  std::ofstream("config.ini") << "[GENERAL]\nIP=wrong\n\n[server]\nIP = db.example.org\n"
                                 "port=3307\nUSER='admin'\nDATABASE=zembase\n";
  // This preset disables the fields before the file is read, which separates what FormShow
  // changes, the texts, from what it leaves alone, the enabled state.
  form_->btntestClick();
  form_->FormShow();
  EXPECT_EQ(form_->server.Text(), "db.example.org");
  EXPECT_EQ(form_->port.Text(), "3307");
  EXPECT_EQ(form_->user.Text(), "admin");
  EXPECT_EQ(form_->pass.Text(), "");
  EXPECT_EQ(form_->db.Text(), "zembase");
  // The enabled state is the preset's, not the file's.
  EXPECT_FALSE(form_->server.Enabled());
}

TEST_F(ConnectionFormTest, AnExistingConfigIniKeepsItsPermissions) {
  std::ofstream("config.ini") << "[SERVER]\nIP=old\n";
  // Group and others may read this file, unlike one the dialog creates itself, so a save that
  // replaced it with a new private file would be noticed.
  fs::permissions("config.ini", fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
  test::ScopedDatabase database;
  FillLocal(database.Name());
  form_->ToolButton1Click();
  // Shows that the save really took place; otherwise unchanged permissions would prove nothing.
  EXPECT_EQ(Config()["SERVER"]["IP"], TestServer().host);
  EXPECT_EQ(fs::status("config.ini").permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read |
                                                        fs::perms::others_read);
}

TEST_F(ConnectionFormTest, PresetButtons) {
  struct Case {
    void (TConnectionForm::*click)();
    bool enabled;
    std::vector<std::string> fields;  // server, user, pass, db, port
  } cases[] = {
      {&TConnectionForm::btnlocClick, true, {"localhost", "root", "", "test", "3306"}},
      {&TConnectionForm::btntestClick, false, {"", "", "", "", "3306"}},
      {&TConnectionForm::btncustomClick, true, {"", "", "", "", "3306"}},
  };
  for (const Case& c : cases) {
    // Every field gets a text that no preset contains, so a field expected to be empty must
    // actually have been cleared. The order of this list has to match the "fields" column of the
    // cases.
    for (TEdit* edit : {&form_->server, &form_->user, &form_->pass, &form_->db, &form_->port})
      edit->SetText("typed");
    (form_.get()->*c.click)();
    std::vector<std::string> fields;
    for (TEdit* edit : {&form_->server, &form_->user, &form_->pass, &form_->db, &form_->port}) {
      fields.push_back(edit->Text());
      EXPECT_EQ(edit->Enabled(), c.enabled);
    }
    EXPECT_EQ(fields, c.fields);
  }
}

TEST_F(ConnectionFormTest, EscapeAndCloseHideTheDialog) {
  char key = 'a';
  form_->FormKeyPress(key);
  EXPECT_EQ(key, 'a');
  EXPECT_TRUE(form_->Visible());
  // 27 is the Escape character. The handler takes the key by reference and sets it to 0 to mark it
  // as consumed, whereas 'a' above passes through unchanged.
  key = 27;
  form_->FormKeyPress(key);
  EXPECT_EQ(key, 0);
  EXPECT_FALSE(form_->Visible());

  // Escape has hidden the dialog, so it must be shown again for the close button to have something
  // to hide.
  form_->Show();
  form_->ToolButton3Click();
  EXPECT_FALSE(form_->Visible());
}

// The button connects to information_schema (the after-connect statements first), creates the
// database, and the real mysql client loads the script window's text into it. The client's
// default server is the test server, through a private ~/.my.cnf.
TEST_F(ConnectionFormTest, CreateNewDatabaseButtonCreatesTheDatabaseAndLoadsTheScript) {
  const std::string name = test::UniqueName("zb_create");
  struct DropDatabase {
    std::string name;
    ~DropDatabase() { test::AdminExecute("DROP DATABASE IF EXISTS `" + name + "`"); }
  } drop{name};
  TInstalationForm instalation;
  form_->InstallScript = [&instalation] { return instalation.ScriptLines(); };
  instalation.SynEdit1.SetLines(
      {"CREATE TABLE t (a VARCHAR(10));", "INSERT INTO t VALUES ('loaded');"});
  fs::create_directories(folder_ / "home");
  std::ofstream(folder_ / "home" / ".my.cnf") << "[client]\nsocket=" << TestServer().socket << "\n";
  FillLocal(name);
  test::LogMark mark = test::MarkLog();
  {
    test::ScopedHome home(folder_ / "home");
    form_->btncreateClick();
  }

  EXPECT_TRUE(test::DatabaseExists(name));
  EXPECT_EQ(
      test::SessionQueriesSince(mark, name),
      (Statements{"Init DB information_schema", "START TRANSACTION", "SET autocommit=1", "COMMIT",
                  "Set names utf8", "CREATE DATABASE IF NOT EXISTS `" + name + "`"}));
  EXPECT_TRUE(form_->MySQL51.Connected());
  EXPECT_EQ(form_->MySQL51.DatabaseName, name);
  EXPECT_EQ(ReadFile("install.sql"),
            "CREATE TABLE t (a VARCHAR(10));\nINSERT INTO t VALUES ('loaded');\n");
  bool loaded = test::WaitUntil([&] {
    try {
      return test::AdminColumn("SELECT a FROM `" + name + "`.t") == Statements{"loaded"};
    } catch (const std::exception&) {
      return false;
    }
  });
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(fs::exists("config.ini"));
}

// The script window's Execute, wired to the dialog's transaction as the program wires it,
// runs its lines on the connection that Accept opened.
TEST_F(ConnectionFormTest, ScriptWindowExecutesOnTheDialogsConnection) {
  test::ScopedDatabase database;
  TInstalationForm instalation;
  instalation.SQLScript1.SetTransaction(&form_->SQLTransaction1);
  FillLocal(database.Name());
  form_->ToolButton1Click();
  ASSERT_TRUE(form_->MySQL51.Connected());

  instalation.SynEdit1.SetLines({"CREATE TABLE t (a INT);", "INSERT INTO t VALUES (1);", "COMMIT;",
                                 "INSERT INTO t VALUES (2);"});
  test::LogMark mark = test::MarkLog();
  instalation.ToolButton1Click();
  // After-connect left the session in autocommit, so the first insert stays; the COMMIT
  // directive starts a real transaction, which closing the connection rolls back.
  form_->MySQL51.Close();
  EXPECT_EQ(test::QueriesSince(mark, database.Name()),
            (Statements{"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)", "COMMIT",
                        "START TRANSACTION", "INSERT INTO t VALUES (2)", "ROLLBACK"}));
  EXPECT_EQ(test::AdminColumn("SELECT a FROM `" + database.Name() + "`.t"), Statements{"1"});

  // A failing statement stops the run with the server's text.
  instalation.SynEdit1.SetLines({"INSERT INTO t VALUES (3);", "INSERT INTO nowhere VALUES (4);",
                                 "INSERT INTO t VALUES (5);"});
  try {
    instalation.ToolButton1Click();
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "MySQL51 : Error executing query: Table '" + database.Name() +
                                         ".nowhere' doesn't exist");
  }
  form_->MySQL51.Close();
  EXPECT_EQ(test::AdminColumn("SELECT a FROM `" + database.Name() + "`.t ORDER BY a"),
            (Statements{"1", "3"}));
}

TEST_F(ConnectionFormTest, HelpShowsAnExampleConfiguration) {
  // The help text appears in a message box, which cannot be shown without a display.
  if (!Application.HasDisplay()) GTEST_SKIP() << "needs an X display";
  EXPECT_EQ(test::AnswerMessage([&] { form_->ToolButton2Click(); }),
            "Example:\nServer: db.example.com\nUsername: root\nPassword: yourpassword\n"
            "Database: zembase\nPort: 3306");
}

}  // namespace
}  // namespace zb
