// Components of a form. Each keeps its own state (enabled, visible, text, position...) and
// mirrors it to its widget when the form has widgets, so the program's handlers work the
// same with and without a display.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gui/handles.h"
#include "platform/gui/pictures.h"

namespace zb {

class TControl {
 public:
  TControl() = default;
  // Disconnects every handler this component gave its widget, so no signal reaches a
  // component that has gone.
  virtual ~TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  // Binds the designed widget; the component takes its design state from it.
  virtual void Bind(GtkWidget* widget);
  GtkWidget* Widget() const { return widget_; }

  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  void SetVisible(bool visible);
  bool Visible() const { return visible_; }

 protected:
  // Keeps a handler connected to the widget for as long as this component exists.
  void Track(SignalConnection connection) { connections_.push_back(std::move(connection)); }

  GtkWidget* widget_ = nullptr;
  bool enabled_ = true;
  bool visible_ = true;

 private:
  std::vector<SignalConnection> connections_;
};

// Tool buttons and push buttons: a caption and a click handler.
class TButton : public TControl {
 public:
  void Bind(GtkWidget* widget) override;
  std::function<void()> OnClick;
  // Does what a click does (the handler runs through the application's guard).
  void Click();
  std::string Caption() const;
};
using TToolButton = TButton;

class TEdit : public TControl {
 public:
  void Bind(GtkWidget* widget) override;
  std::string Text() const;
  void SetText(const std::string& text);

 private:
  std::string text_;
};

class TProgressBar : public TControl {
 public:
  int Max() const { return max_; }
  int Position() const { return position_; }
  void SetMax(int max);
  void SetPosition(int position);
  // Shows a point between two positions (position + fraction of the next step) without
  // changing Position(); the next SetPosition or SetMax shows the position again.
  void ShowBetween(int position, double fraction);
  // Moves the bar to and fro, for work whose size is unknown.
  void Pulse();
  // The text on the bar.
  void SetText(const std::string& text);
  const std::string& Text() const { return text_; }

 private:
  void Show(double fraction);
  int max_ = 100;
  int position_ = 0;
  std::string text_;
};

// A picture stretched over its whole area.
class TImage : public TControl {
 public:
  void Bind(GtkWidget* widget) override;
  // The picture's file bytes (PNG, JPEG; they must stay valid), decoded when the picture is
  // first drawn: a window shows sooner without waiting for it.
  void SetPicture(std::string_view encoded);

 private:
  bool Draw();
  std::string_view encoded_;
  Picture picture_;  // decoded
  Picture scaled_;   // as last drawn
};

// A timer; works with and without a display.
class TTimer {
 public:
  std::function<void()> OnTimer;
  void SetInterval(unsigned milliseconds);
  unsigned Interval() const { return interval_; }
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }

 private:
  void Restart();
  unsigned interval_ = 1000;
  bool enabled_ = false;
  TimeoutSource source_;
};

}  // namespace zb
