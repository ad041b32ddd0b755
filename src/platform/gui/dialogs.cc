#include "platform/gui/dialogs.h"

#include <gtkmm/messagedialog.h>

#include "platform/gui/application.h"
#include "platform/paths.h"
#include "platform/translator.h"

namespace zb {
namespace {

std::string ButtonCaption(ModalResult button) {
  switch (button) {
    case mrYes: return Tr("Yes");
    case mrNo: return Tr("No");
    case mrOk: return Tr("OK");
    case mrCancel: return Tr("Cancel");
    case mrAbort: return Tr("Abort");
    case mrRetry: return Tr("Retry");
    case mrIgnore: return Tr("Ignore");
    case mrClose: return Tr("Close");
    default: return {};
  }
}

Gtk::MessageType GtkType(MsgDlgType type) {
  switch (type) {
    case MsgDlgType::Warning: return Gtk::MESSAGE_WARNING;
    case MsgDlgType::Error: return Gtk::MESSAGE_ERROR;
    case MsgDlgType::Information: return Gtk::MESSAGE_INFO;
    case MsgDlgType::Confirmation: return Gtk::MESSAGE_QUESTION;
  }
  return Gtk::MESSAGE_OTHER;
}

}  // namespace

int MessageDlg(const std::string& title, const std::string& text, MsgDlgType type,
               const std::vector<ModalResult>& buttons, ModalResult default_button) {
  if (!Application.HasDisplay()) return mrCancel;
  Gtk::MessageDialog dialog(text, false, GtkType(type), Gtk::BUTTONS_NONE, true);
  dialog.set_title(title);
  dialog.set_position(Gtk::WIN_POS_CENTER);
  for (ModalResult button : buttons) dialog.add_button(ButtonCaption(button), button);
  dialog.set_default_response(default_button);
  int response = dialog.run();
  return response > 0 ? response : mrCancel;
}

void ShowMessage(const std::string& text) {
  if (!Application.HasDisplay()) return;
  Gtk::MessageDialog dialog(text, false, Gtk::MESSAGE_INFO, Gtk::BUTTONS_NONE, true);
  dialog.set_title(WithoutExtension(ExecutableName()));
  dialog.set_position(Gtk::WIN_POS_CENTER);
  dialog.add_button(Tr("OK"), mrOk);
  dialog.set_default_response(mrOk);
  dialog.run();
}

}  // namespace zb
