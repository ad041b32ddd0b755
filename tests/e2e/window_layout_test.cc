// The designed layouts of the three windows as a user sees them: each window is built from
// its embedded layout with the shared image list, shown on the test's X display, measured,
// tabbed through, and photographed into <build>/screenshots/<window>.png.
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "connection/connection_form.h"
#include "forms/resources.h"
#include "install/instalation_form.h"
#include "main/main_form.h"
#include "platform/errors.h"
#include "platform/gui/application.h"
#include "platform/gui/form.h"
#include "platform/gui/handles.h"
#include "platform/gui/pictures.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

// The display and the shared image list, set up once per test process as the program does.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static char name[] = "window_layout_tests";
    static char* argv[] = {name, nullptr};
    Application.Initialize(1, argv);
    ASSERT_TRUE(Application.HasDisplay()) << "these tests need an X display (xvfb-run -a)";
    ASSERT_EQ(LoadImageList(FindResource), 6);
  }
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

struct ToolButtonDesign {
  const char* id;
  const char* caption;
  int image;
  bool visible;
  bool enabled;
};

struct FormDesign {
  const char* name;  // designed name of the window, also the screenshot's name
  std::function<std::unique_ptr<TForm>()> create;
  const char* title;
  int client_width;
  int client_height;
  std::vector<ToolButtonDesign> tool_buttons;  // left to right
};

const std::vector<FormDesign>& Forms() {
  static const std::vector<FormDesign> forms = {
      {"MainForm",
       [] { return std::make_unique<TMainForm>(); },
       "Zembrant online installer",
       448,
       428,
       {{"db", "Database", 2, false, false},
        {"start", "Execute", 0, true, false},
        {"closebtn", "Close", 1, true, true}}},
      {"ConnectionForm",
       [] { return std::make_unique<TConnectionForm>(); },
       "Database Connection",
       359,
       444,
       {{"ToolButton1", "Accept", 4, true, true},
        {"ToolButton2", "Help", 3, false, true},
        {"ToolButton3", "Close", 1, true, true}}},
      {"InstalationForm",
       [] { return std::make_unique<TInstalationForm>(); },
       "Installation",
       665,
       426,
       {{"ToolButton1", "Execute", 5, true, true},
        {"ToolButton2", "Help", 3, false, true},
        {"ToolButton3", "Close", 1, true, true}}},
  };
  return forms;
}

void PrintTo(const FormDesign& design, std::ostream* out) { *out << design.name; }

const FormDesign& Design(const std::string& name) {
  for (const FormDesign& design : Forms())
    if (design.name == name) return design;
  throw std::runtime_error("no window " + name);
}

void ProcessPendingEvents() {
  gdk_flush();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  gdk_window_process_all_updates();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// A window of the designed layout, shown with its design state (no show handler runs, so
// nothing is read from files) and mapped on the display.
class ShownForm {
 public:
  explicit ShownForm(const FormDesign& design) : form_(design.create()) {
    window_ = form_->Window();
    gtk_widget_show(GTK_WIDGET(window_));
    // The X server maps the window and sends its configure and expose events.
    for (int round = 0; round < 1000 && !gtk_widget_get_mapped(GTK_WIDGET(window_)); ++round) {
      gtk_main_iteration_do(FALSE);
      g_usleep(1000);
    }
    ProcessPendingEvents();
  }
  ~ShownForm() {
    gtk_widget_hide(GTK_WIDGET(window_));
    ProcessPendingEvents();
  }

  TForm& Form() const { return *form_; }
  GtkWindow* Window() const { return window_; }
  bool Mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }

  GtkWidget* Widget(const std::string& id) const { return form_->FindWidget(id); }
  // The widget's place in the client area.
  GdkRectangle Place(const std::string& id) const {
    GtkWidget* widget = Widget(id);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(window_), 0, 0, &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    return {x, y, allocation.width, allocation.height};
  }
  // The designed name of the widget that has the keyboard focus, or "".
  std::string FocusName() const {
    GtkWidget* focus = gtk_window_get_focus(window_);
    if (!focus) return "";
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(focus));
    return name ? name : std::string("unnamed ") + G_OBJECT_TYPE_NAME(focus);
  }
  void PressTab() const {
    gdk_test_simulate_key(gtk_widget_get_window(GTK_WIDGET(window_)), -1, -1, GDK_KEY_Tab,
                          GdkModifierType(0), GDK_KEY_PRESS);
    gdk_test_simulate_key(gtk_widget_get_window(GTK_WIDGET(window_)), -1, -1, GDK_KEY_Tab,
                          GdkModifierType(0), GDK_KEY_RELEASE);
    ProcessPendingEvents();
  }
  // What is on the screen inside the window.
  GObjectRef<GdkPixbuf> Picture() const {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
    int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
    return GObjectRef<GdkPixbuf>::Adopt(
        gdk_pixbuf_get_from_drawable(nullptr, window, nullptr, 0, 0, 0, 0, width, height));
  }

 private:
  std::unique_ptr<TForm> form_;
  GtkWindow* window_ = nullptr;
};

struct Rgb {
  int r, g, b;
};

Rgb PixelAt(const GObjectRef<GdkPixbuf>& picture, int x, int y) {
  const guint8* p = gdk_pixbuf_get_pixels(picture.get()) +
                    y * gdk_pixbuf_get_rowstride(picture.get()) +
                    x * gdk_pixbuf_get_n_channels(picture.get());
  return {p[0], p[1], p[2]};
}

fs::path ScreenshotFile(const std::string& name) {
  const char* folder = std::getenv("ZB_SCREENSHOT_DIR");
  fs::path dir = folder ? folder : "screenshots";
  fs::create_directories(dir);
  return dir / (name + ".png");
}

// What every window shares: title, size and place, the toolbar and its buttons.
class WindowLayoutTest : public ::testing::TestWithParam<FormDesign> {};

TEST_P(WindowLayoutTest, ShowsTheDesignedWindowAndToolbar) {
  const FormDesign& design = GetParam();
  ShownForm shown(design);
  ASSERT_TRUE(shown.Mapped());

  EXPECT_EQ(gtk_window_get_title(shown.Window()), std::string(design.title));
  EXPECT_EQ(shown.Form().Caption(), design.title);

  // The client area, centred on the desktop.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shown.Window()));
  int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  EXPECT_EQ(width, design.client_width);
  EXPECT_EQ(height, design.client_height);
  GtkRequisition smallest;
  gtk_widget_size_request(GTK_WIDGET(shown.Window()), &smallest);
  EXPECT_LE(smallest.width, design.client_width);
  EXPECT_LE(smallest.height, design.client_height);
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  GdkScreen* screen = gdk_screen_get_default();
  EXPECT_NEAR(x, (gdk_screen_get_width(screen) - width) / 2, 1);
  EXPECT_NEAR(y, (gdk_screen_get_height(screen) - height) / 2, 1);

  // The toolbar across the top, 52 high, its buttons in the designed order.
  GdkRectangle bar = shown.Place("ToolBar1");
  EXPECT_EQ(bar.x, 0);
  EXPECT_EQ(bar.y, 0);
  EXPECT_EQ(bar.width, design.client_width);
  EXPECT_EQ(bar.height, 52);
  GtkToolbar* toolbar = GTK_TOOLBAR(shown.Widget("ToolBar1"));
  ASSERT_EQ(gtk_toolbar_get_n_items(toolbar), int(design.tool_buttons.size()));
  int right_of_previous = 0;
  for (size_t i = 0; i < design.tool_buttons.size(); ++i) {
    const ToolButtonDesign& expected = design.tool_buttons[i];
    SCOPED_TRACE(expected.id);
    GtkToolItem* item = gtk_toolbar_get_nth_item(toolbar, int(i));
    ASSERT_EQ(GTK_WIDGET(item), shown.Widget(expected.id));
    GtkToolButton* button = GTK_TOOL_BUTTON(item);
    EXPECT_EQ(gtk_tool_button_get_label(button), std::string(expected.caption));
    EXPECT_EQ(gtk_tool_button_get_icon_name(button),
              "zembrant-image-" + std::to_string(expected.image));
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(item)), expected.visible);
    EXPECT_EQ(gtk_widget_is_sensitive(GTK_WIDGET(item)), expected.enabled);
    if (!expected.visible) continue;

    // A 48 high button at least 49 wide, the 48 x 48 image with the caption beside it.
    GdkRectangle place = shown.Place(expected.id);
    EXPECT_EQ(place.height, 48);
    EXPECT_GE(place.width, 49);
    EXPECT_GE(place.x, right_of_previous);
    right_of_previous = place.x + place.width;
    GtkWidget* image = nullptr;
    GtkWidget* label = nullptr;
    std::function<void(GtkWidget*)> find = [&](GtkWidget* widget) {
      if (GTK_IS_IMAGE(widget)) image = widget;
      if (GTK_IS_LABEL(widget)) label = widget;
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next) find(GTK_WIDGET(child->data));
        g_list_free(children);
      }
    };
    find(GTK_WIDGET(item));
    ASSERT_TRUE(image && label);
    ASSERT_TRUE(gtk_widget_get_visible(image) && gtk_widget_get_visible(label));
    GtkAllocation image_area, label_area;
    gtk_widget_get_allocation(image, &image_area);
    gtk_widget_get_allocation(label, &label_area);
    EXPECT_EQ(image_area.width, 48);
    EXPECT_EQ(image_area.height, 48);
    GdkPixbuf* icon = gtk_image_get_pixbuf(GTK_IMAGE(image));
    if (gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME) {
      icon = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(),
                                      ("zembrant-image-" + std::to_string(expected.image)).c_str(),
                                      48, GtkIconLookupFlags(0), nullptr);
      ASSERT_NE(icon, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(icon), 48);
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
      g_object_unref(icon);
    }
    EXPECT_GE(label_area.x, image_area.x + image_area.width);
    int label_middle = label_area.y + label_area.height / 2;
    EXPECT_GT(label_middle, image_area.y);
    EXPECT_LT(label_middle, image_area.y + image_area.height);
  }

  fs::path file = ScreenshotFile(design.name);
  EXPECT_TRUE(gdk_pixbuf_save(shown.Picture().get(), file.c_str(), "png", nullptr, nullptr));
  EXPECT_TRUE(fs::file_size(file) > 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowLayoutTest, ::testing::ValuesIn(Forms()),
                         [](const auto& info) { return std::string(info.param.name); });

// The main window: a white toolbar, the banner filling the client area between toolbar and
// progress bar, and a window that cannot shrink below its content.
TEST(MainFormLayout, BannerBetweenWhiteToolbarAndProgressBar) {
  ShownForm shown(Design("MainForm"));
  ASSERT_TRUE(shown.Mapped());
  GdkRectangle image = shown.Place("Image1");
  GdkRectangle progress = shown.Place("ProgressBar1");
  EXPECT_EQ(image.x, 0);
  EXPECT_EQ(image.y, 52);
  EXPECT_EQ(image.width, 448);
  EXPECT_EQ(image.height, 336);
  EXPECT_EQ(progress.x, 0);
  EXPECT_EQ(progress.y, 388);
  EXPECT_EQ(progress.width, 448);
  EXPECT_EQ(progress.height, 40);
  GtkRequisition smallest;
  gtk_widget_size_request(GTK_WIDGET(shown.Window()), &smallest);
  EXPECT_EQ(smallest.width, 448);
  EXPECT_EQ(smallest.height, 428);
  EXPECT_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(shown.Widget("ProgressBar1"))), 0.0);

  auto picture = shown.Picture();
  // The toolbar is white right of its buttons.
  Rgb toolbar = PixelAt(picture, 440, 26);
  EXPECT_GE(std::min({toolbar.r, toolbar.g, toolbar.b}), 245);
  // The banner is drawn: a blue carton in the middle, a white arrow on it, sky above.
  Rgb carton = PixelAt(picture, 130, 52 + 280);
  EXPECT_GT(carton.b, carton.r + 60);
  Rgb arrow = PixelAt(picture, 197, 52 + 190);
  EXPECT_GE(std::min({arrow.r, arrow.g, arrow.b}), 230);
  Rgb sky = PixelAt(picture, 20, 60);
  EXPECT_GT(sky.b, 200);
  EXPECT_GT(sky.r, 180);
}

// The connection dialog: labelled edits with their design texts, the masked password, the
// four wide buttons one below the other, and Tab going down the dialog.
TEST(ConnectionFormLayout, EditsButtonsAndTabOrder) {
  ShownForm shown(Design("ConnectionForm"));
  ASSERT_TRUE(shown.Mapped());

  struct Field {
    const char* label;
    const char* caption;
    const char* edit;
    const char* text;
  };
  const std::array<Field, 5> fields = {{{"Label1", "Server:", "server", "localhost"},
                                        {"Label2", "Username:", "user", "root"},
                                        {"Label3", "Password:", "pass", ""},
                                        {"Label4", "Database:", "db", "test"},
                                        {"Label5", "Port:", "port", "3306"}}};
  int below_previous = 52;
  for (const Field& field : fields) {
    SCOPED_TRACE(field.edit);
    GtkWidget* label = shown.Widget(field.label);
    GtkWidget* edit = shown.Widget(field.edit);
    ASSERT_TRUE(GTK_IS_LABEL(label) && GTK_IS_ENTRY(edit));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), std::string(field.caption));
    EXPECT_EQ(gtk_entry_get_text(GTK_ENTRY(edit)), std::string(field.text));
    EXPECT_TRUE(gtk_widget_get_visible(label) && gtk_widget_get_visible(edit));
    EXPECT_TRUE(gtk_widget_is_sensitive(edit));
    GdkRectangle label_place = shown.Place(field.label);
    GdkRectangle edit_place = shown.Place(field.edit);
    // The label left of its edit on the same row, the rows going down.
    EXPECT_LE(label_place.x + label_place.width, edit_place.x);
    EXPECT_EQ(label_place.y + label_place.height / 2, edit_place.y + edit_place.height / 2);
    EXPECT_GE(edit_place.y, below_previous);
    EXPECT_LE(edit_place.x + edit_place.width, 359);
    below_previous = edit_place.y + edit_place.height;
  }

  // The password is masked with "*".
  GtkEntry* pass = GTK_ENTRY(shown.Widget("pass"));
  EXPECT_FALSE(gtk_entry_get_visibility(pass));
  EXPECT_EQ(gtk_entry_get_invisible_char(pass), gunichar('*'));
  EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(shown.Widget("user"))));

  struct ButtonField {
    const char* id;
    const char* caption;
  };
  const std::array<ButtonField, 4> buttons = {{{"btnloc", "Connect to localhost"},
                                               {"btntest", "Connect to test server (Europe)"},
                                               {"btncustom", "Connect to custom server"},
                                               {"btncreate", "Create new database"}}};
  int left = -1;
  for (const ButtonField& button : buttons) {
    SCOPED_TRACE(button.id);
    GtkWidget* widget = shown.Widget(button.id);
    ASSERT_TRUE(GTK_IS_BUTTON(widget));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(widget)), std::string(button.caption));
    EXPECT_TRUE(gtk_widget_get_visible(widget) && gtk_widget_is_sensitive(widget));
    GdkRectangle place = shown.Place(button.id);
    EXPECT_EQ(place.width, 340);
    if (left < 0) left = place.x;
    EXPECT_EQ(place.x, left);  // one below the other
    EXPECT_GE(place.y, below_previous);
    EXPECT_LE(place.y + place.height, 444);
    below_previous = place.y + place.height;
  }

  // The cursor starts in the server field and Tab goes down the dialog, then round again.
  const std::vector<std::string> tab_order = {"server", "user",    "pass",      "db",       "port",
                                              "btnloc", "btntest", "btncustom", "btncreate"};
  std::vector<std::string> seen = {shown.FocusName()};
  for (size_t i = 0; i < tab_order.size(); ++i) {
    shown.PressTab();
    seen.push_back(shown.FocusName());
  }
  std::vector<std::string> expected = tab_order;
  expected.push_back("server");
  EXPECT_EQ(seen, expected);
}

// The script window: the editor fills the client area below the toolbar, its line-number
// gutter at the left, and holds the empty design text.
TEST(InstalationFormLayout, EditorFillsTheClientArea) {
  ShownForm shown(Design("InstalationForm"));
  ASSERT_TRUE(shown.Mapped());
  GtkWidget* editor = shown.Widget("SynEdit1");
  ASSERT_TRUE(GTK_IS_TEXT_VIEW(editor));
  ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(gtk_widget_get_parent(editor)));

  // The editor (its gutter drawn in the text view's own border) covers the client area
  // below the toolbar.
  GdkRectangle scrolled =
      shown.Place(gtk_buildable_get_name(GTK_BUILDABLE(gtk_widget_get_parent(editor))));
  EXPECT_EQ(scrolled.x, 0);
  EXPECT_EQ(scrolled.y, 52);
  EXPECT_EQ(scrolled.x + scrolled.width, 665);
  EXPECT_EQ(scrolled.y + scrolled.height, 426);

  GtkTextBuffer* text = gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor));
  EXPECT_EQ(gtk_text_buffer_get_char_count(text), 0);
  EXPECT_TRUE(gtk_text_view_get_editable(GTK_TEXT_VIEW(editor)));
  EXPECT_EQ(shown.FocusName(), "SynEdit1");
}

// Bytes that are no picture end in the program's own error, which the exception dialog shows
// with the decoder's reason.
TEST(Pictures, BytesThatAreNoPictureAreAnErrorWithTheReason) {
  try {
    LoadPicture("GIF89a, but not really");
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot decode a picture: ", 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), 25u);
  }
  Picture icon = LoadPicture(FindResource("image0.png"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(gdk_pixbuf_get_width(icon.get()), 48);
}

}  // namespace
}  // namespace zb
