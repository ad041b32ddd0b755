#include "platform/gui/components.h"

#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/entry.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/toolbutton.h>

#include <algorithm>

#include "platform/gui/application.h"
#include "platform/gui/pictures.h"

namespace zb {

TControl::~TControl() {
  for (sigc::connection& connection : connections_) connection.disconnect();
}

void TControl::Bind(Gtk::Widget* widget) {
  widget_ = widget;
  if (!widget_) return;
  enabled_ = widget_->is_sensitive();
  visible_ = widget_->get_visible();
}

void TControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (widget_) widget_->set_sensitive(enabled);
}

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  if (widget_) widget_->set_visible(visible);
}

void TButton::Bind(Gtk::Widget* widget) {
  TControl::Bind(widget);
  auto on_clicked = [this] { Click(); };
  if (auto* tool_button = dynamic_cast<Gtk::ToolButton*>(widget)) {
    Track(tool_button->signal_clicked().connect(on_clicked));
  } else if (auto* button = dynamic_cast<Gtk::Button*>(widget)) {
    Track(button->signal_clicked().connect(on_clicked));
  }
}

void TButton::Click() {
  if (!enabled_ || !OnClick) return;
  Application.Guard(OnClick);
}

std::string TButton::Caption() const {
  if (auto* tool_button = dynamic_cast<Gtk::ToolButton*>(widget_)) return tool_button->get_label();
  if (auto* button = dynamic_cast<Gtk::Button*>(widget_)) return button->get_label();
  return {};
}

void TEdit::Bind(Gtk::Widget* widget) {
  TControl::Bind(widget);
  if (auto* entry = dynamic_cast<Gtk::Entry*>(widget_)) text_ = entry->get_text();
}

std::string TEdit::Text() const {
  if (auto* entry = dynamic_cast<Gtk::Entry*>(widget_)) return entry->get_text();
  return text_;
}

void TEdit::SetText(const std::string& text) {
  text_ = text;
  if (auto* entry = dynamic_cast<Gtk::Entry*>(widget_)) entry->set_text(text);
}

void TProgressBar::SetMax(int max) {
  max_ = max;
  Show(max_ > 0 ? double(position_) / max_ : 0.0);
}

void TProgressBar::SetPosition(int position) {
  position_ = std::clamp(position, 0, std::max(max_, 0));
  Show(max_ > 0 ? double(position_) / max_ : 0.0);
}

void TProgressBar::ShowBetween(int position, double fraction) {
  if (max_ > 0) Show(std::clamp((position + std::clamp(fraction, 0.0, 1.0)) / max_, 0.0, 1.0));
}

void TProgressBar::Pulse() {
  if (auto* bar = dynamic_cast<Gtk::ProgressBar*>(widget_)) bar->pulse();
}

void TProgressBar::SetText(const std::string& text) {
  text_ = text;
  if (auto* bar = dynamic_cast<Gtk::ProgressBar*>(widget_)) bar->set_text(text);
}

void TProgressBar::Show(double fraction) {
  if (auto* bar = dynamic_cast<Gtk::ProgressBar*>(widget_)) bar->set_fraction(fraction);
}

void TImage::Bind(Gtk::Widget* widget) {
  TControl::Bind(widget);
  auto* area = dynamic_cast<Gtk::DrawingArea*>(widget_);
  if (!area) return;
  Track(area->signal_expose_event().connect([this, area](GdkEventExpose*) {
    if (!picture_ && !encoded_.empty()) picture_ = LoadPicture(encoded_);
    if (!picture_) return false;
    Gtk::Allocation size = area->get_allocation();
    if (size.get_width() < 1 || size.get_height() < 1) return false;
    if (!scaled_ || scaled_->get_width() != size.get_width() ||
        scaled_->get_height() != size.get_height())
      scaled_ = picture_->scale_simple(size.get_width(), size.get_height(), Gdk::INTERP_BILINEAR);
    area->get_window()->draw_pixbuf(area->get_style()->get_black_gc(), scaled_, 0, 0, 0, 0, -1,
                                    -1, Gdk::RGB_DITHER_NORMAL, 0, 0);
    return true;
  }));
}

void TImage::SetPicture(std::string_view encoded) {
  encoded_ = encoded;
  picture_.reset();
  scaled_.reset();
  if (widget_) widget_->queue_draw();
}

TTimer::~TTimer() { connection_.disconnect(); }

void TTimer::SetInterval(unsigned milliseconds) {
  interval_ = milliseconds;
  Restart();
}

void TTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Restart();
}

void TTimer::Restart() {
  connection_.disconnect();
  if (!enabled_ || interval_ == 0) return;
  connection_ = Glib::signal_timeout().connect(
      [this] {
        if (OnTimer) Application.Guard(OnTimer);
        return true;
      },
      interval_);
}

}  // namespace zb
