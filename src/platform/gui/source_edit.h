// A source text editor on a designed text view: the text is drawn without antialiasing (each
// glyph in the text's colour alone, as a screen font for code), and a gutter on the left shows
// every line's number, a mark on the lines the owner names and a separator line at its right
// edge; it is as wide as the largest line number needs. Without a display the component keeps
// its text alone.
#pragma once

#include <string>

#include "platform/gui/components.h"

namespace zb {

class TSourceEdit : public TControl {
 public:
  // widget: the designed GtkTextView.
  void Bind(GtkWidget* widget) override;

  std::string Text() const;
  // Replaces the whole text; on a text view the edit hooks below see an erasure and an
  // insertion.
  void SetText(const std::string& text);
  // The number of lines, at least 1: a final line feed starts one more, empty, line.
  int LineCount() const;

  // The text's font: a list of families ("Courier New, monospace"), the height in pixels.
  // Applies to the bound text view.
  void SetFont(const std::string& families, int px);

 protected:
  // After an insertion on first_line (from 0) that added new_lines line feeds.
  // last_line_kept: whole lines were put in front of a line, which only moved down.
  virtual void TextInserted(int /*first_line*/, int /*new_lines*/, bool /*last_line_kept*/) {}
  // Before the text from first_line to last_line is erased; they become one line.
  virtual void TextErasing(int /*first_line*/, int /*last_line*/) {}
  // Whether the gutter marks line (from 0).
  virtual bool LineMarked(int /*line*/) const { return false; }

 private:
  void ApplyFontOptions();
  void UpdateGutterWidth();
  void DrawGutter();

  std::string text_;  // without a display
};

}  // namespace zb
