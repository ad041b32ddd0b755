// The SQL editor: a source editor in a 13-pixel fixed-pitch font whose gutter marks the lines
// changed since the text was loaded. Without a display the component keeps its text alone.
//
// Bookmarks and code folding are left out. Bookmarks are set and followed by editor commands
// the script window has no use for: nothing in the program jumps to a place in the script.
// Folding would need the SQL's block structure parsed while typing and text hidden inside
// the text view, which GTK 2's text view offers no way to do; an installation script is a
// flat list of statements, so there is little to fold.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/source_edit.h"

namespace zb {

class TSynEdit : public TSourceEdit {
 public:
  void Bind(GtkWidget* widget) override;

  // The text as lines; a final line feed does not start another line, and an empty text
  // has no lines.
  std::vector<std::string> Lines() const;
  // Loads lines (each ended by a line feed); no line counts as changed afterwards.
  void SetLines(const std::vector<std::string>& lines);

  // Whether line (from 0) was changed since the text was loaded.
  bool LineChanged(int line) const;

 protected:
  void TextInserted(int first_line, int new_lines, bool last_line_kept) override;
  void TextErasing(int first_line, int last_line) override;
  bool LineMarked(int line) const override { return LineChanged(line); }

 private:
  std::vector<bool> changed_;  // one flag per line
};

}  // namespace zb
