#include "install/synedit.h"

#include "install/text_lines.h"

namespace zb {
namespace {

constexpr int kFontPx = 13;
constexpr char kFontFamilies[] = "Courier New, monospace";

}  // namespace

void TSynEdit::Bind(GtkWidget* widget) {
  TSourceEdit::Bind(widget);
  SetFont(kFontFamilies, kFontPx);
  changed_.assign(LineCount(), false);
}

std::vector<std::string> TSynEdit::Lines() const { return SplitLines(Text()); }

void TSynEdit::SetLines(const std::vector<std::string>& lines) {
  SetText(JoinLines(lines));
  changed_.assign(LineCount(), false);
}

bool TSynEdit::LineChanged(int line) const {
  return line >= 0 && line < static_cast<int>(changed_.size()) && changed_[line];
}

// An insertion on first_line that added new_lines line feeds: that line and the new ones
// are changed, except a last line that only moved down.
void TSynEdit::TextInserted(int first_line, int new_lines, bool last_line_kept) {
  if (first_line < 0 || first_line >= static_cast<int>(changed_.size())) return;
  bool old_mark = changed_[first_line];
  changed_.insert(changed_.begin() + first_line + 1, new_lines, true);
  changed_[first_line] = true;
  if (last_line_kept) changed_[first_line + new_lines] = old_mark;
}

// An erasure from first_line to last_line: they merge into one changed line.
void TSynEdit::TextErasing(int first_line, int last_line) {
  if (first_line < 0 || first_line > last_line || last_line >= static_cast<int>(changed_.size()))
    return;
  changed_.erase(changed_.begin() + first_line + 1, changed_.begin() + last_line + 1);
  changed_[first_line] = true;
}

}  // namespace zb
