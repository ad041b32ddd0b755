// The database connection dialog: three presets for the server, Accept proves the choice by
// connecting and stores it in config.ini.
#pragma once

#include "connection/mysql_connection.h"
#include "platform/components.h"
#include "platform/form.h"
#include "platform/settings_store.h"

namespace zb {

class TConnectionForm : public TForm {
 public:
  TConnectionForm();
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
};

extern TConnectionForm* ConnectionForm;

// The text of the Help message.
std::string ConnectionHelpText();

}  // namespace zb
