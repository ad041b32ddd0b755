// Message and confirmation dialogs. They run their own loop, so timers and other events go
// on being handled while one is open.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/form.h"

namespace zb {

enum class MsgDlgType { Warning, Error, Information, Confirmation };

// Shows a modal dialog with the given buttons (mrYes, mrNo, mrOk, mrCancel, mrAbort,
// mrIgnore, mrRetry) and returns the one pressed; Escape or closing gives mrCancel.
int MessageDlg(const std::string& title, const std::string& text, MsgDlgType type,
               const std::vector<ModalResult>& buttons, ModalResult default_button);

// A plain information message titled with the program's name.
void ShowMessage(const std::string& text);

}  // namespace zb
