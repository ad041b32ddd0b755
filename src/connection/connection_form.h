// The database connection dialog: three presets for the server, Accept proves the choice by
// connecting and stores it in config.ini.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "connection/connection_settings.h"
#include "database/mysql_connection.h"
#include "platform/gui/components.h"
#include "platform/gui/form.h"
#include "platform/settings_store.h"

namespace zb {

class TConnectionForm : public TForm {
 public:
  // test_server: the encrypted values that "Connect to test server" stores.
  explicit TConnectionForm(TestServerSecrets test_server = {});
  ~TConnectionForm() override;

  void FormShow() override;
  void FormKeyPress(char& key) override;
  void btnlocClick();
  void btncustomClick();
  void btntestClick();
  void btncreateClick();
  void ToolButton1Click();  // Accept
  void ToolButton2Click();  // Help
  void ToolButton3Click();  // Close
  void MySQL51AfterConnect();

  // The lines of the installation script that Create new database loads (wired by the
  // program's entry to the script window).
  std::function<std::vector<std::string>()> InstallScript;

  TToolButton ToolButton1, ToolButton2, ToolButton3;
  TControl Label1, Label2, Label3, Label4, Label5;
  TEdit server, user, pass, db, port;
  TButton btnloc, btntest, btncustom, btncreate;
  TIniPropStorage Ini;
  TSQLTransaction SQLTransaction1;  // outlives MySQL51, which rolls it back on closing
  TMySQL51Connection MySQL51;

 private:
  // Enables or disables the five edits and fills them.
  void SetFields(bool enabled, const std::string& server_text, const std::string& user_text,
                 const std::string& db_text);

  TestServerSecrets test_server_;
};

// The text of the Help message.
std::string ConnectionHelpText();

}  // namespace zb
