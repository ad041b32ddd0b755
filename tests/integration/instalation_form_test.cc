// The installation script window and its editor, with real widgets under the test's X server.
#include "install/instalation_form.h"

#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/textview.h>

#include <set>

#include "tests/support/message_dialog.h"
#include "platform/gui/application.h"

namespace zb {
namespace {

using Lines = std::vector<std::string>;

void LetEventsRun() {
  for (int pass = 0; pass < 20; ++pass) {
    while (Glib::MainContext::get_default()->iteration(false)) {
    }
    Glib::usleep(10000);
  }
}

TEST(SynEdit, KeepsItsLinesWithoutADisplay) {
  TSynEdit editor;
  EXPECT_EQ(editor.Lines(), Lines{});
  editor.SetLines({"SELECT 1;", "", "SELECT 2;", ""});
  EXPECT_EQ(editor.Lines(), (Lines{"SELECT 1;", "", "SELECT 2;", ""}));
}

class InstalationFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Application.HasDisplay()) GTEST_SKIP() << "needs an X display";
  }
};

TEST_F(InstalationFormTest, EditorLinesAndChangeMarks) {
  TInstalationForm form;
  EXPECT_EQ(form.ScriptLines(), Lines{});  // the designed text is empty
  form.SynEdit1.SetLines({"a", "b", "c"});
  EXPECT_EQ(form.ScriptLines(), (Lines{"a", "b", "c"}));
  for (int line = 0; line < 3; ++line) EXPECT_FALSE(form.SynEdit1.LineChanged(line));

  auto* view = dynamic_cast<Gtk::TextView*>(form.SynEdit1.Widget());
  ASSERT_NE(view, nullptr);
  auto buffer = view->get_buffer();
  buffer->insert(buffer->get_iter_at_line(2), "x");
  EXPECT_EQ(form.ScriptLines(), (Lines{"a", "b", "xc"}));
  EXPECT_FALSE(form.SynEdit1.LineChanged(0));
  EXPECT_TRUE(form.SynEdit1.LineChanged(2));
  // A new line at the top moves the marks down with their lines.
  buffer->insert(buffer->begin(), "new\n");
  EXPECT_EQ(form.ScriptLines(), (Lines{"new", "a", "b", "xc"}));
  EXPECT_TRUE(form.SynEdit1.LineChanged(0));
  EXPECT_FALSE(form.SynEdit1.LineChanged(2));
  EXPECT_TRUE(form.SynEdit1.LineChanged(3));
  // Joining two lines leaves one changed line.
  buffer->erase(buffer->get_iter_at_line_offset(2, 1), buffer->get_iter_at_line(3));
  EXPECT_EQ(form.ScriptLines(), (Lines{"new", "a", "bxc"}));
  EXPECT_TRUE(form.SynEdit1.LineChanged(2));
  EXPECT_FALSE(form.SynEdit1.LineChanged(1));
  // Loading a text starts afresh.
  form.SynEdit1.SetLines({"d"});
  EXPECT_FALSE(form.SynEdit1.LineChanged(0));
}

// The colours in a rectangle of window.
std::set<unsigned> Colours(const Glib::RefPtr<Gdk::Window>& window, int x, int y, int width,
                           int height) {
  Glib::RefPtr<Gdk::Pixbuf> shot =
      Gdk::Pixbuf::create(Glib::RefPtr<Gdk::Drawable>(window), x, y, width, height);
  std::set<unsigned> colours;
  if (!shot) return colours;
  const guint8* pixels = shot->get_pixels();
  for (int row = 0; row < shot->get_height(); ++row) {
    for (int column = 0; column < shot->get_width(); ++column) {
      const guint8* p = pixels + row * shot->get_rowstride() + column * shot->get_n_channels();
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  return colours;
}

// Every line has its number, also the empty line after a final line feed; below the last
// line the gutter is blank.
TEST_F(InstalationFormTest, GutterNumbersEveryLine) {
  TInstalationForm form;
  auto* view = dynamic_cast<Gtk::TextView*>(form.SynEdit1.Widget());
  ASSERT_NE(view, nullptr);
  form.SynEdit1.SetLines({"SELECT 1;"});  // the text ends in a line feed: two lines
  auto buffer = view->get_buffer();
  ASSERT_EQ(buffer->get_line_count(), 2);
  form.Show();
  LetEventsRun();
  Glib::RefPtr<Gdk::Window> gutter = view->get_window(Gtk::TEXT_WINDOW_LEFT);
  ASSERT_TRUE(gutter);
  int gutter_width = 0, gutter_height = 0;
  gutter->get_size(gutter_width, gutter_height);
  // The numbers' column: right of the change mark, left of the separator.
  const int numbers_x = 5, numbers_width = gutter_width - 2 - numbers_x;
  ASSERT_GT(numbers_width, 0);
  int bottom = 0;
  for (int line = 0; line < 2; ++line) {
    SCOPED_TRACE(line);
    int y = 0, height = 0, window_x = 0, window_y = 0;
    view->get_line_yrange(buffer->get_iter_at_line(line), y, height);
    view->buffer_to_window_coords(Gtk::TEXT_WINDOW_LEFT, 0, y, window_x, window_y);
    ASSERT_LE(window_y + height, gutter_height);
    EXPECT_GE(Colours(gutter, numbers_x, window_y, numbers_width, height).size(), 2u);
    bottom = window_y + height;
  }
  ASSERT_GT(gutter_height - bottom, 20);
  EXPECT_EQ(Colours(gutter, numbers_x, bottom, numbers_width, 20).size(), 1u);
}

// The gutter is as wide as the largest line number needs (two digits at least), also after
// lines are deleted.
TEST_F(InstalationFormTest, GutterWidthFollowsTheLineCount) {
  TInstalationForm form;
  auto* view = dynamic_cast<Gtk::TextView*>(form.SynEdit1.Widget());
  ASSERT_NE(view, nullptr);
  auto gutter_width = [&] { return view->get_border_window_size(Gtk::TEXT_WINDOW_LEFT); };
  form.SynEdit1.SetLines({"a", "b"});
  const int two_digits = gutter_width();
  form.SynEdit1.SetLines(Lines(120, "x"));
  const int three_digits = gutter_width();
  EXPECT_GT(three_digits, two_digits);

  auto buffer = view->get_buffer();
  buffer->erase(buffer->get_iter_at_line(5), buffer->end());
  EXPECT_EQ(buffer->get_line_count(), 6);
  EXPECT_EQ(gutter_width(), two_digits);
  buffer->insert(buffer->end(), std::string(200, '\n'));
  EXPECT_EQ(gutter_width(), three_digits);
}

// The editor's text is drawn in 13-pixel fixed-pitch type without antialiasing: the text
// area holds no colour but the text's and the background's.
TEST_F(InstalationFormTest, EditorTextIsNotAntialiased) {
  TInstalationForm form;
  auto* view = dynamic_cast<Gtk::TextView*>(form.SynEdit1.Widget());
  ASSERT_NE(view, nullptr);
  Pango::FontDescription font = view->get_style()->get_font();
  EXPECT_EQ(font.get_family().raw(), "Courier New,monospace");
  EXPECT_EQ(font.get_size(), 13 * PANGO_SCALE);
  EXPECT_TRUE(font.get_size_is_absolute());

  form.SynEdit1.SetLines({"SELECT @a := 'Wo/Mx' FROM t; -- (&%$#)"});
  view->set_cursor_visible(false);
  form.Show();
  LetEventsRun();
  Glib::RefPtr<Gdk::Window> text_window = view->get_window(Gtk::TEXT_WINDOW_TEXT);
  ASSERT_TRUE(text_window);
  int width = 0, height = 0;
  text_window->get_size(width, height);
  Glib::RefPtr<Gdk::Pixbuf> shot =
      Gdk::Pixbuf::create(Glib::RefPtr<Gdk::Drawable>(text_window), 0, 0, width, 20);
  ASSERT_TRUE(shot);
  std::set<unsigned> colours;
  const guint8* pixels = shot->get_pixels();
  for (int y = 0; y < shot->get_height(); ++y) {
    for (int x = 0; x < shot->get_width(); ++x) {
      const guint8* p = pixels + y * shot->get_rowstride() + x * shot->get_n_channels();
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  EXPECT_EQ(colours.size(), 2u);
}

TEST_F(InstalationFormTest, EscapeAndCloseHideTheWindow) {
  TInstalationForm form;
  form.Show();
  char key = 27;
  form.FormKeyPress(key);
  EXPECT_EQ(key, 0);
  EXPECT_FALSE(form.Visible());
  form.Show();
  form.ToolButton3.Click();
  EXPECT_FALSE(form.Visible());
  key = 'a';
  form.FormKeyPress(key);
  EXPECT_EQ(key, 'a');
}

TEST_F(InstalationFormTest, HelpShowsItsMessage) {
  TInstalationForm form;
  EXPECT_EQ(test::AnswerMessage([&] { form.ToolButton2Click(); }),
            "SQL-ът може да бъде променян, ако различните версии на MySQL го изискват");
}

}  // namespace
}  // namespace zb

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zb::Application.Initialize(argc, argv);
  return RUN_ALL_TESTS();
}
