/*
 * Makes a code editor of a GtkTextView by listening to the signals of the view and its buffer.
 * Bind connects them: edits reach the TextInserted and TextErasing hooks and adjust the gutter's
 * width, exposing the gutter draws it, and style changes bring the font options back. With a text
 * view the buffer holds the text, otherwise text_ does. The private methods use the view
 * unchecked, so they may be called only once a text view is bound.
 */
#include "platform/gui/source_edit.h"

#include <algorithm>

#include "platform/gui/toolkit.h"

namespace zb {
namespace {

// The gutter, from left to right: the mark, the numbers (right-aligned), the separator.
constexpr int kMinDigits = 2;
constexpr int kMarkWidth = 4;  // the mark, left of the numbers
constexpr int kPadding = 4;    // between numbers and separator
constexpr int kSeparator = 1;  // the separator line at the gutter's right edge

// Null for no widget and for a widget of another type; the public methods use this to choose
// between the view and text_.
GtkTextView* AsTextView(GtkWidget* widget) {
  return widget && GTK_IS_TEXT_VIEW(widget) ? GTK_TEXT_VIEW(widget) : nullptr;
}

// Does not check the type: callers test AsTextView first.
GtkTextBuffer* BufferOf(GtkWidget* widget) {
  return gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
}

void SwitchOffAntialiasing(PangoContext* context) {
  if (!context) return;
  CairoFontOptions options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_NONE);
  // Pango copies the options, so the local ones may be freed on return.
  pango_cairo_context_set_font_options(context, options.get());
}

int Digits(int number) {
  int digits = 1;
  while (number >= 10) number /= 10, ++digits;
  return std::max(digits, kMinDigits);
}

}  // namespace

void TSourceEdit::Bind(GtkWidget* widget) {
  TControl::Bind(widget);
  if (!AsTextView(widget_)) return;
  gtk_text_view_set_border_window_size(AsTextView(widget_), GTK_TEXT_WINDOW_LEFT, 1);

  GtkTextBuffer* buffer = BufferOf(widget_);
  // By now the buffer holds the new text and the iterator stands behind it, so the start is found
  // by stepping back over what was inserted.
  Track(Connect<void(GtkTextIter*, gchar*, gint)>(
      buffer, "insert-text", [this](GtkTextIter* end, gchar* text, gint length) {
        GtkTextIter start = *end;
        // Iterators step in characters while length is in bytes: "é" is two bytes but one step.
        gtk_text_iter_backward_chars(&start, static_cast<int>(g_utf8_strlen(text, length)));
        int new_lines = static_cast<int>(std::count(text, text + length, '\n'));
        // Whole lines put in front of a line leave that line as it was.
        bool last_line_kept =
            new_lines > 0 && gtk_text_iter_starts_line(&start) && gtk_text_iter_starts_line(end);
        TextInserted(gtk_text_iter_get_line(&start), new_lines, last_line_kept);
        UpdateGutterWidth();
      }));
  // Must run before the buffer erases: afterwards both iterators stand at the same place and the
  // range of lines is lost.
  Track(Connect<void(GtkTextIter*, GtkTextIter*)>(
      buffer, "delete-range",
      [this](GtkTextIter* start, GtkTextIter* end) {
        TextErasing(gtk_text_iter_get_line(start), gtk_text_iter_get_line(end));
      },
      /*after=*/false));
  // A second handler, after the erasure, because only then has the line count dropped.
  Track(Connect<void(GtkTextIter*, GtkTextIter*)>(
      buffer, "delete-range", [this](GtkTextIter*, GtkTextIter*) { UpdateGutterWidth(); }));
  Track(Connect<gboolean(GdkEventExpose*)>(
      widget_, "expose-event", [this](GdkEventExpose* event) -> gboolean {
        GdkWindow* gutter = gtk_text_view_get_window(AsTextView(widget_), GTK_TEXT_WINDOW_LEFT);
        // The view has several windows that report here; FALSE leaves all but the gutter to its
        // own drawing.
        if (!gutter || event->window != gutter) return FALSE;
        DrawGutter();
        return TRUE;
      }));
  // The text view rebuilds its contexts on these; the font options go with every rebuild.
  Track(Connect<void()>(widget_, "realize", [this] { ApplyFontOptions(); }));
  Track(Connect<void(GtkStyle*)>(widget_, "style-set", [this](GtkStyle*) { ApplyFontOptions(); }));
  Track(Connect<void(GtkTextDirection)>(widget_, "direction-changed",
                                        [this](GtkTextDirection) { ApplyFontOptions(); }));
  ApplyFontOptions();
  UpdateGutterWidth();
}

std::string TSourceEdit::Text() const {
  if (!AsTextView(widget_)) return text_;
  GtkTextBuffer* buffer = BufferOf(widget_);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  // The string is copied before StringOwner frees GTK's buffer at the end of the statement.
  return StringOwner(gtk_text_buffer_get_text(buffer, &start, &end, TRUE)).get();
}

void TSourceEdit::SetText(const std::string& text) {
  // With a text view this copy is not kept up to date by typing, which is why Text and LineCount
  // read the buffer.
  text_ = text;
  if (!AsTextView(widget_)) return;
  gtk_text_buffer_set_text(BufferOf(widget_), text_.data(), static_cast<int>(text_.size()));
  gtk_widget_queue_draw(widget_);
}

int TSourceEdit::LineCount() const {
  if (!AsTextView(widget_))
    return static_cast<int>(std::count(text_.begin(), text_.end(), '\n')) + 1;
  return gtk_text_buffer_get_line_count(BufferOf(widget_));
}

// Does nothing before a text view is bound, and the font is not remembered, so call it after Bind.
// The gutter is measured last because its width depends on the new font.
void TSourceEdit::SetFont(const std::string& families, int px) {
  if (!AsTextView(widget_)) return;
  FontDescription font(pango_font_description_from_string(families.c_str()));
  pango_font_description_set_absolute_size(font.get(), px * PANGO_SCALE);
  gtk_widget_modify_font(widget_, font.get());
  ApplyFontOptions();
  UpdateGutterWidth();
}

// A call made before the layout exists has no effect; the realize handler repeats it.
void TSourceEdit::ApplyFontOptions() {
  GtkTextView* view = AsTextView(widget_);
  // GTK 2 offers no public way to change the font options of a text view's text; its layout's
  // contexts are the place (see toolkit.h).
  if (!view->layout) return;  // not realized yet
  for (PangoContext* context : {view->layout->ltr_context, view->layout->rtl_context})
    SwitchOffAntialiasing(context);
  // Drops the measured lines, so the text is laid out again with the new options.
  gtk_text_layout_default_style_changed(view->layout);
}

void TSourceEdit::UpdateGutterWidth() {
  GtkTextView* view = AsTextView(widget_);
  // Measures a row of zeros as long as the largest number, "000" for 250 lines, so the width
  // depends on the number of digits alone.
  std::string digits(Digits(LineCount()), '0');
  auto layout =
      GObjectRef<PangoLayout>::Adopt(gtk_widget_create_pango_layout(widget_, digits.c_str()));
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout.get(), &width, &height);
  // For digits 14 px wide this is 4 + 14 + 4 + 1 = 23.
  int gutter = kMarkWidth + width + kPadding + kSeparator;
  // Runs after every edit, so the view is resized only when the width really changes.
  if (gtk_text_view_get_border_window_size(view, GTK_TEXT_WINDOW_LEFT) != gutter)
    gtk_text_view_set_border_window_size(view, GTK_TEXT_WINDOW_LEFT, gutter);
}

// Called from the expose handler, which has made sure that the gutter window exists. Draws the
// separator first, then mark and number for each line in view.
void TSourceEdit::DrawGutter() {
  GtkTextView* view = AsTextView(widget_);
  GdkWindow* gutter = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_LEFT);
  int gutter_width = gtk_text_view_get_border_window_size(view, GTK_TEXT_WINDOW_LEFT);
  int gutter_height = gdk_window_get_height(gutter);

  CairoContext owned_cr(gdk_cairo_create(gutter));
  cairo_t* cr = owned_cr.get();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  GtkStyle* style = gtk_widget_get_style(widget_);
  gdk_cairo_set_source_color(cr, &style->text[GTK_STATE_INSENSITIVE]);
  cairo_rectangle(cr, gutter_width - kSeparator, 0, kSeparator, gutter_height);
  cairo_fill(cr);

  GdkRectangle visible;
  gtk_text_view_get_visible_rect(view, &visible);
  GtkTextIter first;
  int line_top = 0;
  // The visible rectangle is in buffer coordinates. A line partly scrolled out at the top still
  // counts as the first, so its number is drawn too.
  gtk_text_view_get_line_at_y(view, &first, visible.y, &line_top);
  GtkTextBuffer* buffer = BufferOf(widget_);
  auto layout = GObjectRef<PangoLayout>::Adopt(gtk_widget_create_pango_layout(widget_, ""));
  SwitchOffAntialiasing(pango_layout_get_context(layout.get()));
  // A layout keeps its measurements and has to be told that its context's options changed.
  pango_layout_context_changed(layout.get());
  // By index rather than by moving an iterator forward: moving onto the empty line after a
  // final line feed reports the buffer's end, and that line needs its number too.
  for (int line = gtk_text_iter_get_line(&first); line < gtk_text_buffer_get_line_count(buffer);
       ++line) {
    GtkTextIter start;
    gtk_text_buffer_get_iter_at_line(buffer, &start, line);
    int y = 0, height = 0, window_x = 0, window_y = 0;
    gtk_text_view_get_line_yrange(view, &start, &y, &height);
    // The first line below the visible part ends the loop, so the cost does not grow with the
    // length of the text.
    if (y > visible.y + visible.height) break;
    // Converts from buffer to gutter coordinates, which takes the scroll position into account.
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_LEFT, 0, y, &window_x, &window_y);
    if (LineMarked(line)) {
      gdk_cairo_set_source_color(cr, &style->bg[GTK_STATE_SELECTED]);
      // One pixel narrower than kMarkWidth, which leaves a gap before the widest number.
      cairo_rectangle(cr, 0, window_y, kMarkWidth - 1, height);
      cairo_fill(cr);
    }
    // Lines count from 0 in the buffer and from 1 on screen.
    pango_layout_set_text(layout.get(), std::to_string(line + 1).c_str(), -1);
    int text_width = 0, text_height = 0;
    pango_layout_get_pixel_size(layout.get(), &text_width, &text_height);
    // Set anew for each line, since a mark changes the source colour.
    gdk_cairo_set_source_color(cr, &style->text[GTK_STATE_INSENSITIVE]);
    // Right-aligned: in a 23 px gutter a 14 px number starts at 23 - 1 - 4 - 14 = 4, just right of
    // the mark, and a 7 px one at 11.
    cairo_move_to(cr, gutter_width - kSeparator - kPadding - text_width, window_y);
    pango_cairo_show_layout(cr, layout.get());
  }
}

}  // namespace zb
