// Reading the message dialog a handler shows, in the test's own process.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/gui/handles.h"

namespace zb::test {

// Runs show, which is expected to open a modal message dialog, answers the first one that
// appears and returns its text; nothing when no dialog appeared while show ran.
inline std::optional<std::string> AnswerMessage(const std::function<void()>& show) {
  std::optional<std::string> text;
  TimeoutSource poll(20, [&text] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !text; item = item->next) {
      GtkWidget* window = GTK_WIDGET(item->data);
      if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_visible(window)) continue;
      gchar* shown = nullptr;
      g_object_get(window, "text", &shown, nullptr);
      text = shown ? shown : "";
      g_free(shown);
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    }
    g_list_free(windows);
  });
  show();
  return text;
}

}  // namespace zb::test
