/*
 * Turns a GtkBuilder layout into a window and shows it either modelessly or in a nested modal
 * loop. The constructor loads the layout, translates and adjusts its widgets, sets the font and
 * connects the close and key handlers; components are attached afterwards through Bind. Show, Hide
 * and Close all pass through SetVisible, and ShowModal keeps the main context running until
 * visible_, modal_result_ or the program's termination ends it. Without a display builder_ and
 * window_ stay empty, and the methods work on the form's own state.
 */
#include "platform/gui/form.h"

#include <gdk/gdkkeysyms.h>

#include "platform/errors.h"
#include "platform/gui/application.h"
#include "platform/gui/pictures.h"
#include "platform/gui/toolkit.h"
#include "platform/translator.h"

namespace zb {
namespace {

// A font set on a GTK 2 container does not pass to its children, hence the recursion; forall also
// reaches internal children, which foreach would leave out.
void ApplyFont(GtkWidget* widget, gpointer font) {
  gtk_widget_modify_font(widget, static_cast<PangoFontDescription*>(font));
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), ApplyFont, font);
}

// Puts every designed text through the translator.
void TranslateTexts(GtkBuilder* builder) {
  ObjectList objects(gtk_builder_get_objects(builder));
  for (GSList* item = objects.get(); item; item = item->next) {
    GObject* object = G_OBJECT(item->data);
    // A title or label may be null in the layout; it is translated as empty text.
    auto translate = [](const gchar* text) { return Tr(text ? text : ""); };
    if (GTK_IS_WINDOW(object)) {
      gtk_window_set_title(GTK_WINDOW(object),
                           translate(gtk_window_get_title(GTK_WINDOW(object))).c_str());
    } else if (GTK_IS_TOOL_BUTTON(object)) {
      // A GtkToolButton is a container around a button and not itself a GtkButton, so it needs
      // this branch of its own.
      auto* button = GTK_TOOL_BUTTON(object);
      gtk_tool_button_set_label(button, translate(gtk_tool_button_get_label(button)).c_str());
    } else if (GTK_IS_BUTTON(object) && gtk_button_get_label(GTK_BUTTON(object))) {
      // Buttons with a null label hold a child of their own and fail the test above: setting a
      // label would replace that child.
      gtk_button_set_label(GTK_BUTTON(object),
                           translate(gtk_button_get_label(GTK_BUTTON(object))).c_str());
    } else if (GTK_IS_LABEL(object)) {
      // get_label returns the text with its markup and mnemonic underscores, so these are part of
      // what is translated and take effect again when set.
      gtk_label_set_label(GTK_LABEL(object),
                          translate(gtk_label_get_label(GTK_LABEL(object))).c_str());
    }
  }
}

// Tool buttons are clicked with the mouse only; Tab goes past the toolbar, from edit to
// button, as on any dialog.
void KeepToolButtonsOutOfTabOrder(GtkBuilder* builder) {
  ObjectList objects(gtk_builder_get_objects(builder));
  for (GSList* item = objects.get(); item; item = item->next) {
    if (!GTK_IS_TOOL_BUTTON(item->data)) continue;
    // The focus belongs to the button inside the tool item, not to the item, so the child is the
    // one to change.
    if (GtkWidget* button = gtk_bin_get_child(GTK_BIN(item->data)))
      gtk_widget_set_can_focus(button, FALSE);
  }
}

// Tool buttons show the image list's pictures themselves: looked up by their icon names, the
// icons would first make the toolkit load the whole icon theme, which delays the first window.
void ShowImageListPictures(GtkBuilder* builder) {
  ObjectList objects(gtk_builder_get_objects(builder));
  for (GSList* item = objects.get(); item; item = item->next) {
    if (!GTK_IS_TOOL_BUTTON(item->data)) continue;
    auto* button = GTK_TOOL_BUTTON(item->data);
    const gchar* icon_name = gtk_tool_button_get_icon_name(button);
    // A missing or foreign icon name gives index -1 and so an empty picture; that button keeps its
    // designed icon.
    Picture picture = ImageListPicture(ImageListIndex(icon_name ? icon_name : ""));
    if (!picture) continue;
    GtkWidget* image = gtk_image_new_from_pixbuf(picture.get());
    // New widgets start hidden, and the image would stay invisible inside the button without this.
    gtk_widget_show(image);
    gtk_tool_button_set_icon_widget(button, image);
  }
}

// The look the designed layouts count on, which a GtkBuilder file cannot say itself: a
// toolbar button is exactly as large as its image and caption (a 48 px image makes a 48 px
// button), and a widget named "zb-white" has a white background.
constexpr char kDesignStyles[] = R"(
style "zb-tool-button" {
  xthickness = 0
  ythickness = 0
  GtkWidget::focus-line-width = 0
  GtkWidget::focus-padding = 0
  GtkButton::inner-border = {2, 6, 0, 0}
}
widget_class "*GtkToolbar*GtkButton" style "zb-tool-button"
style "zb-white" { bg[NORMAL] = "#ffffff" }
widget "*zb-white" style "zb-white"
)";

}  // namespace

// Throws Error when the layout cannot be parsed or has no window with the given id. FormCreate is
// not called here: from this constructor a virtual call would run TForm's empty version, not a
// derived form's.
TForm::TForm(std::string_view layout, const std::string& window_id, int font_px) {
  if (!Application.HasDisplay()) return;
  // The static makes the styles load once, with the first form that has a display, and before the
  // builder creates the widgets they apply to.
  static const bool styles_loaded = (gtk_rc_parse_string(kDesignStyles), true);
  (void)styles_loaded;
  builder_ = GObjectRef<GtkBuilder>::Adopt(gtk_builder_new());
  GError* error = nullptr;
  if (!gtk_builder_add_from_string(builder_.get(), layout.data(), layout.size(), &error)) {
    // Takes over the GError, so it is freed while the exception leaves, after its message has been
    // copied.
    ErrorOwner failure(error);
    throw Error("Cannot load the layout of " + window_id + ": " + failure->message);
  }
  GObject* window = gtk_builder_get_object(builder_.get(), window_id.c_str());
  if (!GTK_IS_WINDOW(window)) throw Error("The layout has no window " + window_id);
  // GTK keeps top-level windows alive by itself, so dropping the builder would not remove this
  // one; window_ destroys it.
  window_.reset(GTK_WINDOW(window));
  TranslateTexts(builder_.get());
  KeepToolButtonsOutOfTabOrder(builder_.get());
  ShowImageListPictures(builder_.get());
  const gchar* title = gtk_window_get_title(window_.get());
  caption_ = title ? title : "";
  FontDescription font(pango_font_description_new());
  // Pango counts 1024 units to a pixel: 13 px becomes 13312. Only the size is set, so family and
  // weight stay those of the theme.
  pango_font_description_set_absolute_size(font.get(), font_px * PANGO_SCALE);
  ApplyFont(GTK_WIDGET(window_.get()), font.get());

  // Closing is the form's own business: the toolkit never destroys the window, also when the
  // close handler fails.
  connections_.push_back(
      Connect<gboolean(GdkEvent*)>(window_.get(), "delete-event", [this](GdkEvent*) -> gboolean {
        Application.Guard([this] { Close(); });
        return TRUE;
      }));
  // Runs before the window's own handler, which would pass the key to the focused widget.
  // FormKeyPress gets the key by reference; if it sets it to 0, TRUE is returned and the key goes
  // no further.
  connections_.push_back(Connect<gboolean(GdkEventKey*)>(
      window_.get(), "key-press-event",
      [this](GdkEventKey* event) -> gboolean {
        gunichar c = event->keyval == GDK_KEY_Escape ? 27 : gdk_keyval_to_unicode(event->keyval);
        // Only ASCII reaches the form: "a" arrives as 97, while F1 (0) and "é" (233) are left to
        // the toolkit.
        if (c == 0 || c > 127) return FALSE;
        char key = static_cast<char>(c);
        Application.Guard([this, &key] { FormKeyPress(key); });
        return key == 0;
      },
      /*after=*/false));
}

// Members go in reverse order of declaration: connections_ before window_, so no handler can call
// into the form while its window is destroyed.
TForm::~TForm() = default;

GtkWidget* TForm::FindWidget(const std::string& name) const {
  if (!builder_) return nullptr;
  GObject* object = gtk_builder_get_object(builder_.get(), name.c_str());
  return GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

void TForm::Bind(TControl& component, const std::string& name) {
  GtkWidget* widget = FindWidget(name);
  // FindWidget returns null both for an unknown name and without a display; only the first is an
  // error. In the second case the component is bound to null.
  if (builder_ && !widget) throw Error("The layout has no component " + name);
  component.Bind(widget);
}

void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (window_) gtk_window_set_title(window_.get(), caption.c_str());
}

void TForm::SetVisible(bool visible) {
  visible_ = visible;
  if (!window_) return;
  if (visible) {
    gtk_widget_show(GTK_WIDGET(window_.get()));
  } else {
    gtk_widget_hide(GTK_WIDGET(window_.get()));
  }
}

void TForm::Show() {
  // Set before FormShow, so that a Hide or Close in the handler can clear it again; passing
  // visible_ on, not true, respects that.
  visible_ = true;
  FormShow();
  SetVisible(visible_);
}

void TForm::Hide() { SetVisible(false); }

void TForm::Close() {
  Hide();
  // A result the form has already chosen is kept. Hide alone ends the loop in ShowModal, since it
  // clears visible_.
  if (in_modal_loop_ && modal_result_ == mrNone) modal_result_ = mrCancel;
  if (Application.MainForm() == this) Application.Terminate();
}

int TForm::ShowModal() {
  // A result left from an earlier run would end the loop at once.
  modal_result_ = mrNone;
  if (!window_) return mrCancel;
  if (auto* main = Application.MainForm(); main && main != this && main->Window())
    gtk_window_set_transient_for(window_.get(), main->Window());
  gtk_window_set_modal(window_.get(), TRUE);
  // FormShow runs in here, before in_modal_loop_ is set. If it closes the form, the loop is never
  // entered and the last line still returns mrCancel.
  Show();
  in_modal_loop_ = true;
  // Each pass sleeps until there is something to handle, then the three conditions are tested
  // again: the form was hidden, a handler set a result, or the program is ending.
  while (visible_ && modal_result_ == mrNone && !Application.Terminated())
    g_main_context_iteration(nullptr, TRUE);
  in_modal_loop_ = false;
  gtk_window_set_modal(window_.get(), FALSE);
  // Needed when a handler ended the loop by setting modal_result_, which leaves the window on
  // screen.
  Hide();
  return modal_result_ == mrNone ? mrCancel : modal_result_;
}

}  // namespace zb
