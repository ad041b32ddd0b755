/*
 * Ties the dialog's controls to the stored settings and to one database connection. Showing the
 * form loads the stored values into the edits, and the preset buttons overwrite them and lock or
 * unlock them. Whether the server edit is enabled then doubles as the record of the chosen mode,
 * which both Accept and Create new database read. Accept copies the edits into the connection and,
 * for an unlocked form, opens it before anything is written.
 */
#include "connection/connection_form.h"

#include <utility>

#include "connection/connection_settings.h"
#include "forms/resources.h"
#include "install/database_creation.h"
#include "platform/format_settings.h"
#include "platform/gui/dialogs.h"

namespace zb {

namespace {
constexpr char kDefaultPort[] = "3306";
}  // namespace

std::string ConnectionHelpText() {
  return "Example:\n"
         "Server: db.example.com\n"
         "Username: root\n"
         "Password: yourpassword\n"
         "Database: zembase\n"
         "Port: 3306";
}

TConnectionForm::TConnectionForm(TestServerSecrets test_server)
    : TForm(FindResource("connection_form.ui"), "ConnectionForm", 16),
      Ini(kConfigFile, kServerSection, kConfigFileMode),
      test_server_(std::move(test_server)) {
  // Pairs each control member with its own name as a string; a control added to the class needs an
  // entry here too.
  for (auto [control, name] :
       std::initializer_list<std::pair<TControl*, const char*>>{{&ToolButton1, "ToolButton1"},
                                                                {&ToolButton2, "ToolButton2"},
                                                                {&ToolButton3, "ToolButton3"},
                                                                {&Label1, "Label1"},
                                                                {&Label2, "Label2"},
                                                                {&Label3, "Label3"},
                                                                {&Label4, "Label4"},
                                                                {&Label5, "Label5"},
                                                                {&server, "server"},
                                                                {&user, "user"},
                                                                {&pass, "pass"},
                                                                {&db, "db"},
                                                                {&port, "port"},
                                                                {&btnloc, "btnloc"},
                                                                {&btntest, "btntest"},
                                                                {&btncustom, "btncustom"},
                                                                {&btncreate, "btncreate"}})
    Bind(*control, name);
  ToolButton1.OnClick = [this] { ToolButton1Click(); };
  ToolButton2.OnClick = [this] { ToolButton2Click(); };
  ToolButton3.OnClick = [this] { ToolButton3Click(); };
  btnloc.OnClick = [this] { btnlocClick(); };
  btntest.OnClick = [this] { btntestClick(); };
  btncustom.OnClick = [this] { btncustomClick(); };
  btncreate.OnClick = [this] { btncreateClick(); };
  // Both links are needed: ExecuteDirect starts the transaction through MySQL51.Transaction, and
  // the transaction sends its statements through DataBase, throwing when that is null.
  SQLTransaction1.DataBase = &MySQL51;
  MySQL51.Transaction = &SQLTransaction1;
  MySQL51.AfterConnect = [this] { MySQL51AfterConnect(); };
}

// Closing here rolls back an active transaction while all members still exist; the connection's
// own destructor calls Close again and finds nothing left to do.
TConnectionForm::~TConnectionForm() { MySQL51.Close(); }

// A missing key shows as an empty edit, the port included, since the default port comes only from
// the presets.
void TConnectionForm::FormShow() {
  ServerSettings settings = ReadServerSettings(Ini);
  server.SetText(settings.ip);
  port.SetText(settings.port);
  user.SetText(settings.user);
  pass.SetText(settings.pass);
  db.SetText(settings.database);
}

// 27 is Escape; key is a reference, so the caller sees it zeroed.
void TConnectionForm::FormKeyPress(char& key) {
  if (key != 27) return;
  key = 0;
  Close();
}

// Each preset clears the password and resets the port: the local one gives localhost, root, an
// empty password, test and 3306.
void TConnectionForm::SetFields(bool enabled, const std::string& server_text,
                                const std::string& user_text, const std::string& db_text) {
  for (TEdit* edit : {&server, &user, &pass, &db, &port}) edit->SetEnabled(enabled);
  server.SetText(server_text);
  user.SetText(user_text);
  pass.SetText("");
  db.SetText(db_text);
  port.SetText(kDefaultPort);
}

void TConnectionForm::btnlocClick() { SetFields(true, "localhost", "root", "test"); }

void TConnectionForm::btncustomClick() { SetFields(true, "", "", ""); }

// The test server's values are stored encrypted; the edits stay empty and locked.
void TConnectionForm::btntestClick() { SetFields(false, "", "", ""); }

// Works from the current edits, saved or not. Calling an unset InstallScript would throw, so an
// empty script is passed instead.
void TConnectionForm::btncreateClick() {
  CreateNewDatabase(
      MySQL51, {server.Text(), user.Text(), pass.Text(), db.Text(), port.Text(), server.Enabled()},
      InstallScript ? InstallScript() : std::vector<std::string>{});
}

// Accept. An enabled server field means a local or custom server, a disabled one the
// vendor's test server.
void TConnectionForm::ToolButton1Click() {
  // Open returns at once on a live connection, so without this the new values would never be
  // tried.
  if (MySQL51.Connected()) MySQL51.Close();
  MySQL51.HostName = server.Text();
  MySQL51.Port = StrToInt(port.Text());
  MySQL51.UserName = user.Text();
  MySQL51.Password = pass.Text();
  MySQL51.DatabaseName = db.Text();
  if (server.Enabled()) {
    // A failed connection throws here, which leaves the stored settings unchanged and the form
    // open.
    MySQL51.Open();
    WriteServerSettings(Ini, {server.Text(), port.Text(), user.Text(), pass.Text(), db.Text()});
    Close();
  } else {
    WriteTestServerSettings(Ini, port.Text(), test_server_);
  }
}

void TConnectionForm::ToolButton2Click() { ShowMessage(ConnectionHelpText()); }

void TConnectionForm::ToolButton3Click() { Close(); }

// Runs inside Open, and an exception here makes Open close the connection and rethrow. The first
// ExecuteDirect sends START TRANSACTION before its own statement. The COMMIT goes out as plain
// SQL, so the transaction object still counts as active and no new START TRANSACTION precedes the
// last statement.
void TConnectionForm::MySQL51AfterConnect() {
  MySQL51.ExecuteDirect("SET autocommit=1");
  MySQL51.ExecuteDirect("COMMIT");
  MySQL51.ExecuteDirect("Set names utf8");
}

}  // namespace zb
