/*
 * Builds GTK message boxes and blocks until the user answers. Both public functions first check
 * for a display, then take a buttonless dialog from one shared builder, add title, position and
 * buttons, and run it. Buttons are added with their ModalResult as the GTK response id, so the
 * response needs no translation on the way back. The owning pointer destroys the dialog on every
 * way out.
 */
#include "platform/gui/dialogs.h"

#include "platform/gui/application.h"
#include "platform/gui/toolkit.h"
#include "platform/paths.h"
#include "platform/translator.h"

namespace zb {
namespace {

std::string ButtonCaption(ModalResult button) {
  switch (button) {
    case mrYes:
      return Tr("Yes");
    case mrNo:
      return Tr("No");
    case mrOk:
      return Tr("OK");
    case mrCancel:
      return Tr("Cancel");
    case mrAbort:
      return Tr("Abort");
    case mrRetry:
      return Tr("Retry");
    case mrIgnore:
      return Tr("Ignore");
    case mrClose:
      return Tr("Close");
    default:
      return {};
  }
}

GtkMessageType GtkType(MsgDlgType type) {
  switch (type) {
    case MsgDlgType::Warning:
      return GTK_MESSAGE_WARNING;
    case MsgDlgType::Error:
      return GTK_MESSAGE_ERROR;
    case MsgDlgType::Information:
      return GTK_MESSAGE_INFO;
    case MsgDlgType::Confirmation:
      return GTK_MESSAGE_QUESTION;
  }
  // Reached only by a value outside the four enumerators.
  return GTK_MESSAGE_OTHER;
}

}  // namespace

WidgetOwner<GtkDialog> NewMessageDialog(const std::string& text, GtkMessageType type) {
  // The text goes in through "%s", so a percent sign in it is shown as it stands and not read as a
  // format.
  return WidgetOwner<GtkDialog>(GTK_DIALOG(gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str())));
}

int MessageDlg(const std::string& title, const std::string& text, MsgDlgType type,
               const std::vector<ModalResult>& buttons, ModalResult default_button) {
  // Without a display the answer is that of a dismissed dialog, even if buttons holds no mrCancel.
  if (!Application.HasDisplay()) return mrCancel;
  WidgetOwner<GtkDialog> dialog = NewMessageDialog(text, GtkType(type));
  GtkDialog* box = dialog.get();
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  for (ModalResult button : buttons)
    gtk_dialog_add_button(box, ButtonCaption(button).c_str(), button);
  gtk_dialog_set_default_response(box, default_button);
  int response = gtk_dialog_run(box);
  // GTK's own responses are negative, the buttons' are positive: pressing mrYes returns 6, while
  // closing the window gives GTK_RESPONSE_DELETE_EVENT (-4), which becomes mrCancel.
  return response > 0 ? response : mrCancel;
}

void ShowMessage(const std::string& text) {
  if (!Application.HasDisplay()) return;
  WidgetOwner<GtkDialog> dialog = NewMessageDialog(text, GTK_MESSAGE_INFO);
  GtkDialog* box = dialog.get();
  gtk_window_set_title(GTK_WINDOW(box), WithoutExtension(ExecutableName()).c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_add_button(box, Tr("OK").c_str(), mrOk);
  gtk_dialog_set_default_response(box, mrOk);
  gtk_dialog_run(box);
}

}  // namespace zb
