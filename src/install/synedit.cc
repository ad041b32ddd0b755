#include "install/synedit.h"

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
  CairoFontOptions options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_NONE);
  pango_cairo_context_set_font_options(context, options.get());
}

int Digits(int number) {
  int digits = 1;
  while (number >= 10) number /= 10, ++digits;
  return std::max(digits, kMinDigits);
}

}  // namespace

void TSynEdit::Bind(GtkWidget* widget) {
  TControl::Bind(widget);
  view_ = GTK_IS_TEXT_VIEW(widget) ? GTK_TEXT_VIEW(widget) : nullptr;
  if (!view_) return;
  FontDescription font(pango_font_description_from_string(kFontFamilies));
  pango_font_description_set_absolute_size(font.get(), kFontPx * PANGO_SCALE);
  gtk_widget_modify_font(widget, font.get());
  gtk_text_view_set_border_window_size(view_, GTK_TEXT_WINDOW_LEFT, 1);

  GtkTextBuffer* buffer = Buffer();
  Track(Connect<void(GtkTextIter*, gchar*, gint)>(
      buffer, "insert-text",
      [this](GtkTextIter* end, gchar* text, gint length) {
        GtkTextIter start = *end;
        gtk_text_iter_backward_chars(&start, static_cast<int>(g_utf8_strlen(text, length)));
        int new_lines = static_cast<int>(std::count(text, text + length, '\n'));
        // Whole lines put in front of a line leave that line as it was.
        bool last_line_kept =
            new_lines > 0 && gtk_text_iter_starts_line(&start) && gtk_text_iter_starts_line(end);
        TrackInsert(gtk_text_iter_get_line(&start), new_lines, last_line_kept);
      },
      true));
  Track(Connect<void(GtkTextIter*, GtkTextIter*)>(
      buffer, "delete-range",
      [this](GtkTextIter* start, GtkTextIter* end) {
        TrackErase(gtk_text_iter_get_line(start), gtk_text_iter_get_line(end));
      },
      false));
  Track(Connect<gboolean(GdkEventExpose*)>(
      widget, "expose-event", [this](GdkEventExpose* event) -> gboolean { return DrawGutter(event); },
      true));
  // The text view rebuilds its contexts on these; the font options go with every rebuild.
  Track(Connect<void()>(widget, "realize", [this] { ApplyFontOptions(); }, true));
  Track(Connect<void(GtkStyle*)>(widget, "style-set", [this](GtkStyle*) { ApplyFontOptions(); }, true));
  Track(Connect<void(GtkTextDirection)>(
      widget, "direction-changed", [this](GtkTextDirection) { ApplyFontOptions(); }, true));
  changed_.assign(gtk_text_buffer_get_line_count(buffer), false);
  ApplyFontOptions();
  UpdateGutterWidth();
}

std::string TSynEdit::Text() const {
  if (!view_) return text_;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(Buffer(), &start, &end);
  gchar* text = gtk_text_buffer_get_text(Buffer(), &start, &end, TRUE);
  std::string result = text;
  g_free(text);
  return result;
}

std::vector<std::string> TSynEdit::Lines() const { return SplitLines(Text()); }

void TSynEdit::SetLines(const std::vector<std::string>& lines) {
  text_ = JoinLines(lines);
  if (!view_) return;
  gtk_text_buffer_set_text(Buffer(), text_.data(), static_cast<int>(text_.size()));
  changed_.assign(gtk_text_buffer_get_line_count(Buffer()), false);
  UpdateGutterWidth();
  gtk_widget_queue_draw(GTK_WIDGET(view_));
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
  if (!view_->layout) return;  // not realized yet
  for (PangoContext* context : {view_->layout->ltr_context, view_->layout->rtl_context})
    SwitchOffAntialiasing(context);
  // Drops the measured lines, so the text is laid out again with the new options.
  gtk_text_layout_default_style_changed(view_->layout);
}

void TSynEdit::UpdateGutterWidth() {
  if (!view_) return;
  std::string digits(Digits(static_cast<int>(changed_.size())), '0');
  auto layout = GObjectRef<PangoLayout>::Adopt(
      gtk_widget_create_pango_layout(GTK_WIDGET(view_), digits.c_str()));
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout.get(), &width, &height);
  int gutter = kMarkWidth + width + kPadding + kSeparator;
  if (gtk_text_view_get_border_window_size(view_, GTK_TEXT_WINDOW_LEFT) != gutter)
    gtk_text_view_set_border_window_size(view_, GTK_TEXT_WINDOW_LEFT, gutter);
}

bool TSynEdit::DrawGutter(GdkEventExpose* event) {
  GdkWindow* gutter = gtk_text_view_get_window(view_, GTK_TEXT_WINDOW_LEFT);
  if (!gutter || event->window != gutter) return false;
  int gutter_width = gtk_text_view_get_border_window_size(view_, GTK_TEXT_WINDOW_LEFT);
  int gutter_height = gdk_window_get_height(gutter);

  CairoContext owned_cr(gdk_cairo_create(gutter));
  cairo_t* cr = owned_cr.get();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  GtkStyle* style = gtk_widget_get_style(GTK_WIDGET(view_));
  gdk_cairo_set_source_color(cr, &style->text[GTK_STATE_INSENSITIVE]);
  cairo_rectangle(cr, gutter_width - kSeparator, 0, kSeparator, gutter_height);
  cairo_fill(cr);

  GdkRectangle visible;
  gtk_text_view_get_visible_rect(view_, &visible);
  GtkTextIter first;
  int line_top = 0;
  gtk_text_view_get_line_at_y(view_, &first, visible.y, &line_top);
  GtkTextBuffer* buffer = Buffer();
  auto layout =
      GObjectRef<PangoLayout>::Adopt(gtk_widget_create_pango_layout(GTK_WIDGET(view_), ""));
  SwitchOffAntialiasing(pango_layout_get_context(layout.get()));
  pango_layout_context_changed(layout.get());
  // By index rather than by moving an iterator forward: moving onto the empty line after a
  // final line feed reports the buffer's end, and that line needs its number too.
  for (int line = gtk_text_iter_get_line(&first); line < gtk_text_buffer_get_line_count(buffer);
       ++line) {
    GtkTextIter start;
    gtk_text_buffer_get_iter_at_line(buffer, &start, line);
    int y = 0, height = 0, window_x = 0, window_y = 0;
    gtk_text_view_get_line_yrange(view_, &start, &y, &height);
    if (y > visible.y + visible.height) break;
    gtk_text_view_buffer_to_window_coords(view_, GTK_TEXT_WINDOW_LEFT, 0, y, &window_x, &window_y);
    if (LineChanged(line)) {
      gdk_cairo_set_source_color(cr, &style->bg[GTK_STATE_SELECTED]);
      cairo_rectangle(cr, 0, window_y, kMarkWidth - 1, height);
      cairo_fill(cr);
    }
    pango_layout_set_text(layout.get(), std::to_string(line + 1).c_str(), -1);
    int text_width = 0, text_height = 0;
    pango_layout_get_pixel_size(layout.get(), &text_width, &text_height);
    gdk_cairo_set_source_color(cr, &style->text[GTK_STATE_INSENSITIVE]);
    cairo_move_to(cr, gutter_width - kSeparator - kPadding - text_width, window_y);
    pango_cairo_show_layout(cr, layout.get());
  }
  return true;
}

}  // namespace zb
