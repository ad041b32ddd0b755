// The installation script window and its editor, with real widgets under the test's X server.
#include "install/instalation_form.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>

#include "platform/gui/application.h"
#include "platform/gui/handles.h"
#include "tests/support/message_dialog.h"

namespace zb {
namespace {

using Lines = std::vector<std::string>;

void LetEventsRun() {
  for (int pass = 0; pass < 20; ++pass) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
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

  ASSERT_TRUE(GTK_IS_TEXT_VIEW(form.SynEdit1.Widget()));
  auto* view = GTK_TEXT_VIEW(form.SynEdit1.Widget());
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter at, end;
  gtk_text_buffer_get_iter_at_line(buffer, &at, 2);
  gtk_text_buffer_insert(buffer, &at, "x", -1);
  EXPECT_EQ(form.ScriptLines(), (Lines{"a", "b", "xc"}));
  EXPECT_FALSE(form.SynEdit1.LineChanged(0));
  EXPECT_TRUE(form.SynEdit1.LineChanged(2));
  // A new line at the top moves the marks down with their lines.
  gtk_text_buffer_get_start_iter(buffer, &at);
  gtk_text_buffer_insert(buffer, &at, "new\n", -1);
  EXPECT_EQ(form.ScriptLines(), (Lines{"new", "a", "b", "xc"}));
  EXPECT_TRUE(form.SynEdit1.LineChanged(0));
  EXPECT_FALSE(form.SynEdit1.LineChanged(2));
  EXPECT_TRUE(form.SynEdit1.LineChanged(3));
  // Joining two lines leaves one changed line.
  gtk_text_buffer_get_iter_at_line_offset(buffer, &at, 2, 1);
  gtk_text_buffer_get_iter_at_line(buffer, &end, 3);
  gtk_text_buffer_delete(buffer, &at, &end);
  EXPECT_EQ(form.ScriptLines(), (Lines{"new", "a", "bxc"}));
  EXPECT_TRUE(form.SynEdit1.LineChanged(2));
  EXPECT_FALSE(form.SynEdit1.LineChanged(1));
  // Loading a text starts afresh.
  form.SynEdit1.SetLines({"d"});
  EXPECT_FALSE(form.SynEdit1.LineChanged(0));
}

// The colours in a rectangle of window.
std::set<unsigned> Colours(GdkWindow* window, int x, int y, int width, int height) {
  auto shot = GObjectRef<GdkPixbuf>::Adopt(
      gdk_pixbuf_get_from_drawable(nullptr, window, nullptr, x, y, 0, 0, width, height));
  std::set<unsigned> colours;
  if (!shot) return colours;
  const guint8* pixels = gdk_pixbuf_get_pixels(shot.get());
  const int stride = gdk_pixbuf_get_rowstride(shot.get());
  const int channels = gdk_pixbuf_get_n_channels(shot.get());
  for (int row = 0; row < gdk_pixbuf_get_height(shot.get()); ++row) {
    for (int column = 0; column < gdk_pixbuf_get_width(shot.get()); ++column) {
      const guint8* p = pixels + row * stride + column * channels;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  return colours;
}

// Every line has its number, also the empty line after a final line feed; below the last
// line the gutter is blank.
TEST_F(InstalationFormTest, GutterNumbersEveryLine) {
  TInstalationForm form;
  ASSERT_TRUE(GTK_IS_TEXT_VIEW(form.SynEdit1.Widget()));
  auto* view = GTK_TEXT_VIEW(form.SynEdit1.Widget());
  form.SynEdit1.SetLines({"SELECT 1;"});  // the text ends in a line feed: two lines
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  ASSERT_EQ(gtk_text_buffer_get_line_count(buffer), 2);
  form.Show();
  LetEventsRun();
  GdkWindow* gutter = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_LEFT);
  ASSERT_TRUE(gutter);
  int gutter_width = gdk_window_get_width(gutter), gutter_height = gdk_window_get_height(gutter);
  // The numbers' column: right of the change mark, left of the separator.
  const int numbers_x = 5, numbers_width = gutter_width - 2 - numbers_x;
  ASSERT_GT(numbers_width, 0);
  int bottom = 0;
  for (int line = 0; line < 2; ++line) {
    SCOPED_TRACE(line);
    int y = 0, height = 0, window_x = 0, window_y = 0;
    GtkTextIter start;
    gtk_text_buffer_get_iter_at_line(buffer, &start, line);
    gtk_text_view_get_line_yrange(view, &start, &y, &height);
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_LEFT, 0, y, &window_x, &window_y);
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
  ASSERT_TRUE(GTK_IS_TEXT_VIEW(form.SynEdit1.Widget()));
  auto* view = GTK_TEXT_VIEW(form.SynEdit1.Widget());
  auto gutter_width = [&] {
    return gtk_text_view_get_border_window_size(view, GTK_TEXT_WINDOW_LEFT);
  };
  form.SynEdit1.SetLines({"a", "b"});
  const int two_digits = gutter_width();
  form.SynEdit1.SetLines(Lines(120, "x"));
  const int three_digits = gutter_width();
  EXPECT_GT(three_digits, two_digits);

  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  gtk_text_buffer_get_iter_at_line(buffer, &start, 5);
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_delete(buffer, &start, &end);
  EXPECT_EQ(gtk_text_buffer_get_line_count(buffer), 6);
  EXPECT_EQ(gutter_width(), two_digits);
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert(buffer, &end, std::string(200, '\n').c_str(), -1);
  EXPECT_EQ(gutter_width(), three_digits);
}

// The editor's text is drawn in 13-pixel fixed-pitch type without antialiasing: the text
// area holds no colour but the text's and the background's.
TEST_F(InstalationFormTest, EditorTextIsNotAntialiased) {
  TInstalationForm form;
  ASSERT_TRUE(GTK_IS_TEXT_VIEW(form.SynEdit1.Widget()));
  auto* view = GTK_TEXT_VIEW(form.SynEdit1.Widget());
  const PangoFontDescription* font = gtk_widget_get_style(GTK_WIDGET(view))->font_desc;
  EXPECT_EQ(pango_font_description_get_family(font), std::string("Courier New,monospace"));
  EXPECT_EQ(pango_font_description_get_size(font), 13 * PANGO_SCALE);
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(font));

  form.SynEdit1.SetLines({"SELECT @a := 'Wo/Mx' FROM t; -- (&%$#)"});
  gtk_text_view_set_cursor_visible(view, FALSE);
  form.Show();
  LetEventsRun();
  GdkWindow* text_window = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT);
  ASSERT_TRUE(text_window);
  EXPECT_EQ(Colours(text_window, 0, 0, gdk_window_get_width(text_window), 20).size(), 2u);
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
