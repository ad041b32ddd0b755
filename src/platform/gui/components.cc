/*
 * Keeps the state of buttons, edits, progress bars, images and timers, and passes it on to GTK
 * widgets where there are any. Bind comes first: it stores the widget, reads its design state and
 * connects signals, which Track holds for the component's lifetime. After that the setters change
 * the member first and then the widget, if it is of the fitting kind. Without a widget the members
 * alone carry the state.
 */
#include "platform/gui/components.h"

#include <algorithm>

#include "platform/gui/application.h"
#include "platform/gui/toolkit.h"

namespace zb {

void TControl::Bind(GtkWidget* widget) {
  widget_ = widget;
  if (!widget_) return;
  // This is the effective sensitivity, so an insensitive parent counts too, while the visible flag
  // below is the widget's own.
  enabled_ = gtk_widget_is_sensitive(widget_);
  visible_ = gtk_widget_get_visible(widget_);
}

void TControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (widget_) gtk_widget_set_sensitive(widget_, enabled);
}

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  if (widget_) gtk_widget_set_visible(widget_, visible);
}

void TButton::Bind(GtkWidget* widget) {
  TControl::Bind(widget);
  // A GtkToolButton is not a GtkButton, so both kinds are tested; each has a "clicked" signal.
  if (widget_ && (GTK_IS_TOOL_BUTTON(widget_) || GTK_IS_BUTTON(widget_)))
    Track(Connect<void()>(widget, "clicked", [this] { Click(); }));
}

void TButton::Click() {
  if (!enabled_ || !OnClick) return;
  Application.Guard(OnClick);
}

std::string TButton::Caption() const {
  if (!widget_) return "";
  const gchar* label = nullptr;
  if (GTK_IS_TOOL_BUTTON(widget_)) {
    label = gtk_tool_button_get_label(GTK_TOOL_BUTTON(widget_));
  } else if (GTK_IS_BUTTON(widget_)) {
    label = gtk_button_get_label(GTK_BUTTON(widget_));
  }
  // GTK returns null for a button without a label, and a std::string must not be built from null.
  return label ? label : "";
}

void TEdit::Bind(GtkWidget* widget) {
  TControl::Bind(widget);
  if (widget_ && GTK_IS_ENTRY(widget_)) text_ = gtk_entry_get_text(GTK_ENTRY(widget_));
}

std::string TEdit::Text() const {
  // What the user types changes only the entry, not text_, so the entry is asked whenever there is
  // one.
  if (widget_ && GTK_IS_ENTRY(widget_)) return gtk_entry_get_text(GTK_ENTRY(widget_));
  return text_;
}

void TEdit::SetText(const std::string& text) {
  text_ = text;
  if (widget_ && GTK_IS_ENTRY(widget_)) gtk_entry_set_text(GTK_ENTRY(widget_), text.c_str());
}

void TProgressBar::SetMax(int max) {
  max_ = max;
  Show(max_ > 0 ? double(position_) / max_ : 0.0);
}

void TProgressBar::SetPosition(int position) {
  // The inner max keeps the upper bound from falling below 0, which std::clamp requires. With max_
  // 40, position 50 becomes 40 and shows 1.0; position 10 shows 0.25.
  position_ = std::clamp(position, 0, std::max(max_, 0));
  Show(max_ > 0 ? double(position_) / max_ : 0.0);
}

void TProgressBar::ShowBetween(int position, double fraction) {
  // With max_ 10, position 3 and fraction 0.5 the bar shows 0.35. With no positive max_ it stays
  // as it is.
  if (max_ > 0) Show(std::clamp((position + std::clamp(fraction, 0.0, 1.0)) / max_, 0.0, 1.0));
}

void TProgressBar::Pulse() {
  if (widget_ && GTK_IS_PROGRESS_BAR(widget_)) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(widget_));
}

void TProgressBar::SetText(const std::string& text) {
  text_ = text;
  if (widget_ && GTK_IS_PROGRESS_BAR(widget_))
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(widget_), text.c_str());
}

void TProgressBar::Show(double fraction) {
  if (widget_ && GTK_IS_PROGRESS_BAR(widget_))
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget_), fraction);
}

void TImage::Bind(GtkWidget* widget) {
  TControl::Bind(widget);
  if (!widget_ || !GTK_IS_DRAWING_AREA(widget_)) return;
  Track(Connect<gboolean(GdkEventExpose*)>(widget_, "expose-event",
                                           [this](GdkEventExpose*) -> gboolean { return Draw(); }));
}

// Decodes on the first draw and rescales only when the area's size has changed, so repeated
// exposes reuse scaled_. False lets GTK's other expose handlers run; true ends the signal here.
bool TImage::Draw() {
  if (!picture_ && !encoded_.empty()) picture_ = LoadPicture(encoded_);
  if (!picture_) return false;
  GtkAllocation size;
  gtk_widget_get_allocation(widget_, &size);
  if (size.width < 1 || size.height < 1) return false;
  if (!scaled_ || gdk_pixbuf_get_width(scaled_.get()) != size.width ||
      gdk_pixbuf_get_height(scaled_.get()) != size.height)
    scaled_ = Picture::Adopt(
        gdk_pixbuf_scale_simple(picture_.get(), size.width, size.height, GDK_INTERP_BILINEAR));
  gdk_draw_pixbuf(gtk_widget_get_window(widget_), gtk_widget_get_style(widget_)->black_gc,
                  scaled_.get(), 0, 0, 0, 0, -1, -1, GDK_RGB_DITHER_NORMAL, 0, 0);
  return true;
}

void TImage::SetPicture(std::string_view encoded) {
  encoded_ = encoded;
  // Draw decodes only when picture_ is empty and rescales only on a new size, so both must go or
  // the old picture would be drawn again.
  picture_.reset();
  scaled_.reset();
  if (widget_) gtk_widget_queue_draw(widget_);
}

void TTimer::SetInterval(unsigned milliseconds) {
  interval_ = milliseconds;
  Restart();
}

void TTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Restart();
}

void TTimer::Restart() {
  // The old source goes first, so disabling or a zero interval stops the timer, and any other
  // change starts a full interval anew.
  source_ = {};
  if (!enabled_ || interval_ == 0) return;
  source_ = TimeoutSource(interval_, [this] {
    if (OnTimer) OnTimer();
  });
}

}  // namespace zb
