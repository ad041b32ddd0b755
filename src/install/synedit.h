// The SQL editor: a text view in a fixed-pitch font without antialiasing, with a left gutter
// that shows line numbers, marks the lines changed since the text was loaded and ends in a
// separator line. Without a display the component keeps its text alone.
//
// Bookmarks and code folding are left out. Bookmarks are set and followed by editor commands
// the script window has no use for: nothing in the program jumps to a place in the script.
// Folding would need the SQL's block structure parsed while typing and text hidden inside
// the text view, which GTK 2's text view offers no way to do; an installation script is a
// flat list of statements, so there is little to fold.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/gui/components.h"

namespace zb {

class TSynEdit : public TControl {
 public:
  // widget: the designed GtkTextView.
  void Bind(GtkWidget* widget) override;

  // The text as lines; a final line feed does not start another line, and an empty text
  // has no lines.
  std::vector<std::string> Lines() const;
  // Loads lines (each ended by a line feed); no line counts as changed afterwards.
  void SetLines(const std::vector<std::string>& lines);

  // Whether line (from 0) was changed since the text was loaded.
  bool LineChanged(int line) const;

 private:
  std::string Text() const;
  GtkTextBuffer* Buffer() const { return gtk_text_view_get_buffer(view_); }
  void TrackInsert(int first_line, int new_lines, bool last_line_kept);
  void TrackErase(int first_line, int last_line);
  bool DrawGutter(GdkEventExpose* event);
  void ApplyFontOptions();
  void UpdateGutterWidth();

  GtkTextView* view_ = nullptr;
  std::string text_;           // without a display
  std::vector<bool> changed_;  // one flag per line of the buffer
};

}  // namespace zb
