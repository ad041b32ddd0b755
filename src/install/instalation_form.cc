/*
 * Ties the layout's three buttons and editor to their handlers, and runs the editor's current text
 * as an SQL script on request.
 */
#include "install/instalation_form.h"

#include "forms/resources.h"
#include "platform/gui/dialogs.h"

namespace zb {

std::string InstalationHelpText() {
  return "SQL-ът може да бъде променян, ако различните версии на MySQL го изискват";
}

TInstalationForm::TInstalationForm()
    : TForm(FindResource("instalation_form.ui"), "InstalationForm", 16) {
  Bind(ToolButton1, "ToolButton1");
  Bind(ToolButton2, "ToolButton2");
  Bind(ToolButton3, "ToolButton3");
  Bind(SynEdit1, "SynEdit1");
  ToolButton1.OnClick = [this] { ToolButton1Click(); };
  ToolButton2.OnClick = [this] { ToolButton2Click(); };
  ToolButton3.OnClick = [this] { ToolButton3Click(); };
}

void TInstalationForm::FormKeyPress(char& key) {
  // 27 is the Escape character; any other key is left unchanged.
  if (key != 27) return;
  key = 0;
  Close();
}

void TInstalationForm::ToolButton1Click() {
  // Copied afresh on each click, so the latest edits run. Execute throws unless SQLScript1 already
  // has a transaction with its DataBase set.
  SQLScript1.SetScript(SynEdit1.Lines());
  SQLScript1.Execute();
}

void TInstalationForm::ToolButton2Click() { ShowMessage(InstalationHelpText()); }

void TInstalationForm::ToolButton3Click() { Close(); }

}  // namespace zb
