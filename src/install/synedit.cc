#include "install/synedit.h"

#include <gdkmm/general.h>
#include <gtkmm/textview.h>
#include <pango/pangocairo.h>

// GTK 2 offers no public way to change the font options of the text a text view draws; its
// layout's contexts are the place (GTK 2 no longer changes, so this stays valid).
#define GTK_TEXT_USE_INTERNAL_UNSUPPORTED_API
#include <gtk/gtktextlayout.h>

#include <algorithm>

#include "install/text_lines.h"

namespace zb {
namespace {

constexpr int kFontPx = 13;
constexpr char kFontFamilies[] = "Courier New, monospace";
constexpr int kMinDigits = 2;
constexpr int kMarkWidth = 4;  // the change mark, left of the numbers
constexpr int kPadding = 4;    // between numbers and separator
constexpr int kSeparator = 1;  // the separator line at the gutter's right edge

void SwitchOffAntialiasing(PangoContext* context) {
  if (!context) return;
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
}

int Digits(int number) {
  int digits = 1;
  while (number >= 10) number /= 10, ++digits;
  return std::max(digits, kMinDigits);
}

}  // namespace

void TSynEdit::Bind(Gtk::Widget* widget) {
  TControl::Bind(widget);
  view_ = dynamic_cast<Gtk::TextView*>(widget);
  if (!view_) return;
  Pango::FontDescription font(kFontFamilies);
  font.set_absolute_size(kFontPx * PANGO_SCALE);
  view_->modify_font(font);
  view_->set_border_window_size(Gtk::TEXT_WINDOW_LEFT, 1);

  auto buffer = view_->get_buffer();
  Track(buffer->signal_insert().connect(
      [this](const Gtk::TextIter& end, const Glib::ustring& text, int) {
        Gtk::TextIter start = end;
        start.backward_chars(static_cast<int>(text.size()));
        int new_lines = static_cast<int>(std::count(text.raw().begin(), text.raw().end(), '\n'));
        // Whole lines put in front of a line leave that line as it was.
        bool last_line_kept = new_lines > 0 && start.starts_line() && end.starts_line();
        TrackInsert(start.get_line(), new_lines, last_line_kept);
      },
      true));
  Track(buffer->signal_erase().connect(
      [this](const Gtk::TextIter& start, const Gtk::TextIter& end) {
        TrackErase(start.get_line(), end.get_line());
      },
      false));
  Track(
      view_->signal_expose_event().connect([this](GdkEventExpose* e) { return DrawGutter(e); }));
  // The text view rebuilds its contexts on these; the font options go with every rebuild.
  Track(view_->signal_realize().connect([this] { ApplyFontOptions(); }, true));
  Track(view_->signal_style_changed().connect(
      [this](const Glib::RefPtr<Gtk::Style>&) { ApplyFontOptions(); }, true));
  Track(view_->signal_direction_changed().connect(
      [this](Gtk::TextDirection) { ApplyFontOptions(); }, true));
  changed_.assign(buffer->get_line_count(), false);
  ApplyFontOptions();
  UpdateGutterWidth();
}

std::string TSynEdit::Text() const { return view_ ? view_->get_buffer()->get_text().raw() : text_; }

std::vector<std::string> TSynEdit::Lines() const { return SplitLines(Text()); }

void TSynEdit::SetLines(const std::vector<std::string>& lines) {
  text_ = JoinLines(lines);
  if (!view_) return;
  view_->get_buffer()->set_text(text_);
  changed_.assign(view_->get_buffer()->get_line_count(), false);
  UpdateGutterWidth();
  view_->queue_draw();
}

bool TSynEdit::LineChanged(int line) const {
  return line >= 0 && line < static_cast<int>(changed_.size()) && changed_[line];
}

// An insertion on first_line that added new_lines line feeds: that line and the new ones
// are changed, except a last line that only moved down.
void TSynEdit::TrackInsert(int first_line, int new_lines, bool last_line_kept) {
  if (first_line < 0 || first_line >= static_cast<int>(changed_.size())) return;
  bool old_mark = changed_[first_line];
  changed_.insert(changed_.begin() + first_line + 1, new_lines, true);
  changed_[first_line] = true;
  if (last_line_kept) changed_[first_line + new_lines] = old_mark;
  UpdateGutterWidth();
}

// An erasure from first_line to last_line: they merge into one changed line.
void TSynEdit::TrackErase(int first_line, int last_line) {
  if (first_line < 0 || first_line > last_line || last_line >= static_cast<int>(changed_.size()))
    return;
  changed_.erase(changed_.begin() + first_line + 1, changed_.begin() + last_line + 1);
  changed_[first_line] = true;
  UpdateGutterWidth();
}

void TSynEdit::ApplyFontOptions() {
  GtkTextView* view = view_->gobj();
  if (!view->layout) return;  // not realized yet
  for (PangoContext* context : {view->layout->ltr_context, view->layout->rtl_context})
    SwitchOffAntialiasing(context);
  // Drops the measured lines, so the text is laid out again with the new options.
  gtk_text_layout_default_style_changed(view->layout);
}

void TSynEdit::UpdateGutterWidth() {
  if (!view_) return;
  auto layout =
      view_->create_pango_layout(std::string(Digits(static_cast<int>(changed_.size())), '0'));
  int width = 0, height = 0;
  layout->get_pixel_size(width, height);
  int gutter = kMarkWidth + width + kPadding + kSeparator;
  if (view_->get_border_window_size(Gtk::TEXT_WINDOW_LEFT) != gutter)
    view_->set_border_window_size(Gtk::TEXT_WINDOW_LEFT, gutter);
}

bool TSynEdit::DrawGutter(GdkEventExpose* event) {
  Glib::RefPtr<Gdk::Window> gutter = view_->get_window(Gtk::TEXT_WINDOW_LEFT);
  if (!gutter || event->window != gutter->gobj()) return false;
  int gutter_width = view_->get_border_window_size(Gtk::TEXT_WINDOW_LEFT);
  int gutter_height = 0, unused = 0;
  gutter->get_size(unused, gutter_height);

  Cairo::RefPtr<Cairo::Context> cr = gutter->create_cairo_context();
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
  Glib::RefPtr<Gtk::Style> style = view_->get_style();
  Gdk::Cairo::set_source_color(cr, style->get_text(Gtk::STATE_INSENSITIVE));
  cr->rectangle(gutter_width - kSeparator, 0, kSeparator, gutter_height);
  cr->fill();

  Gdk::Rectangle visible;
  view_->get_visible_rect(visible);
  Gtk::TextIter first;
  int line_top = 0;
  view_->get_line_at_y(first, visible.get_y(), line_top);
  auto buffer = view_->get_buffer();
  auto layout = view_->create_pango_layout("");
  SwitchOffAntialiasing(layout->get_context()->gobj());
  layout->context_changed();
  // By index rather than by moving an iterator forward: moving onto the empty line after a
  // final line feed reports the buffer's end, and that line needs its number too.
  for (int line = first.get_line(); line < buffer->get_line_count(); ++line) {
    int y = 0, height = 0, window_x = 0, window_y = 0;
    view_->get_line_yrange(buffer->get_iter_at_line(line), y, height);
    if (y > visible.get_y() + visible.get_height()) break;
    view_->buffer_to_window_coords(Gtk::TEXT_WINDOW_LEFT, 0, y, window_x, window_y);
    if (LineChanged(line)) {
      Gdk::Cairo::set_source_color(cr, style->get_bg(Gtk::STATE_SELECTED));
      cr->rectangle(0, window_y, kMarkWidth - 1, height);
      cr->fill();
    }
    layout->set_text(std::to_string(line + 1));
    int text_width = 0, text_height = 0;
    layout->get_pixel_size(text_width, text_height);
    Gdk::Cairo::set_source_color(cr, style->get_text(Gtk::STATE_INSENSITIVE));
    cr->move_to(gutter_width - kSeparator - kPadding - text_width, window_y);
    pango_cairo_show_layout(cr->cobj(), layout->gobj());
  }
  return true;
}

}  // namespace zb
