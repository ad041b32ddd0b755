// A GTK module that the e2e tests load into the real installer (GTK_MODULES): it writes the
// texts its progress bars show to the file that ZB_WINDOW_TEXTS names, one line each time a
// shown text changes ("ProgressBar1\t<text>"), so a test reads what a person sees in the
// window. It looks from the toolkit's own loop, as a repaint would: while the program does
// not let events through, no change is written, just as none is seen.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

FILE* texts = nullptr;
// The last text written for each progress bar (by its designed name).
std::map<std::string, std::string>* shown = nullptr;

void Note(GtkWidget* widget) {
  if (GTK_IS_PROGRESS_BAR(widget) && gtk_widget_get_mapped(widget)) {
    const char* designed = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(widget));
    std::string name = designed ? designed : "";
    std::string now = text ? text : "";
    auto [last, first] = shown->try_emplace(name, now);
    if (first || last->second != now) {
      last->second = now;
      std::fprintf(texts, "%s\t%s\n", name.c_str(), now.c_str());
      std::fflush(texts);
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { Note(child); }, nullptr);
  }
}

gboolean Look(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window; window = window->next) Note(GTK_WIDGET(window->data));
  g_list_free(windows);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* file = std::getenv("ZB_WINDOW_TEXTS");
  if (!file || !*file) return;
  texts = std::fopen(file, "a");
  if (!texts) return;
  shown = new std::map<std::string, std::string>;
  g_timeout_add(10, Look, nullptr);
}
