// The installation script window: an SQL editor whose script runs through the connection
// dialog's transaction.
#pragma once

#include <string>
#include <vector>

#include "install/sql_script.h"
#include "install/synedit.h"
#include "platform/gui/components.h"
#include "platform/gui/form.h"

namespace zb {

class TInstalationForm : public TForm {
 public:
  TInstalationForm();

  void FormKeyPress(char& key) override;
  void ToolButton1Click();  // Execute
  void ToolButton2Click();  // Help
  void ToolButton3Click();  // Close

  // The editor's lines: the script that database creation loads into a new database.
  std::vector<std::string> ScriptLines() const { return SynEdit1.Lines(); }

  TToolButton ToolButton1, ToolButton2, ToolButton3;
  TSynEdit SynEdit1;
  TSQLScript SQLScript1;
};

// The text of the Help message.
std::string InstalationHelpText();

}  // namespace zb
