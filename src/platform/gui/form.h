// A window built from a designed layout (a GtkBuilder file embedded in the program). Without
// a display the form exists without widgets and its components keep their state alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/components.h"
#include "platform/gui/handles.h"

namespace zb {

enum ModalResult {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrClose = 11
};

class TForm {
 public:
  // layout: the GtkBuilder text of the designed layout; its top-level window has the id
  // window_id. font_px: the height of the form's font in pixels.
  TForm(std::string_view layout, const std::string& window_id, int font_px);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // Handlers a form may provide.
  virtual void FormCreate() {}
  virtual void FormShow() {}
  // Escape and other keys when the form previews keys; set key to 0 to consume it.
  virtual void FormKeyPress(char& /*key*/) {}

  // Makes the form visible (the show handler runs first and may keep it hidden).
  void Show();
  void Hide();
  // Closes the form: the main form ends the program; another form is hidden and ends its
  // modal loop.
  void Close();
  // Shows the form modally and returns when it is closed.
  int ShowModal();
  bool Visible() const { return visible_; }
  void SetVisible(bool visible);

  void SetCaption(const std::string& caption);
  std::string Caption() const { return caption_; }

  GtkWindow* Window() const { return window_.get(); }
  // The designed widget of that name, or nullptr (always nullptr without a display).
  GtkWidget* FindWidget(const std::string& name) const;
  // Binds a component to the designed widget of that name.
  void Bind(TControl& component, const std::string& name);

 protected:
  int modal_result_ = mrNone;

 private:
  GObjectRef<GtkBuilder> builder_;
  WidgetOwner<GtkWindow> window_;              // the designed window, which holds every widget
  std::vector<SignalConnection> connections_;  // the window's handlers into this form
  std::string caption_;
  bool visible_ = false;
  bool in_modal_loop_ = false;
};

}  // namespace zb
