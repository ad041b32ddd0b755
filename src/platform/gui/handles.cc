/*
 * Carries out the acquiring and releasing for the handle owners, with the toolkit calls the header
 * avoids. A timeout is placed in GLib's loop or in the windowless one; the choice is stored at
 * construction, so the destructor removes it from the same loop.
 */
#include "platform/gui/handles.h"

#include "platform/gui/toolkit.h"
#include "platform/gui/windowless_loop.h"

namespace zb {

namespace gui_detail {
void RefObject(void* object) { g_object_ref(object); }
void UnrefObject(void* object) { g_object_unref(object); }
}  // namespace gui_detail

void DestroyWidget::operator()(void* widget) const { gtk_widget_destroy(GTK_WIDGET(widget)); }

SignalConnection::SignalConnection(void* instance, unsigned long id)
    : instance_(instance), id_(id) {
  g_object_ref(instance_);
}

SignalConnection::~SignalConnection() {
  // Empty after default construction or a move.
  if (!instance_) return;
  // Destroying a widget already drops its handlers, and disconnecting a dead id would raise a GLib
  // warning.
  if (g_signal_handler_is_connected(instance_, id_)) g_signal_handler_disconnect(instance_, id_);
  g_object_unref(instance_);
}

TimeoutSource::TimeoutSource(unsigned interval, std::function<void()> tick)
    : windowless_(!Application.HasDisplay()) {
  using Tick = std::function<void()>;
  if (windowless_) {
    id_ = gui_detail::TheWindowlessLoop().Add(
        interval, [tick = std::move(tick)] { Application.Guard(tick); });
    return;
  }
  // GLib holds the heap copy of tick and deletes it through the last argument when the source is
  // removed; returning TRUE keeps the timeout repeating.
  id_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval,
      [](gpointer data) -> gboolean {
        Application.Guard(*static_cast<Tick*>(data));
        return TRUE;
      },
      new Tick(std::move(tick)), [](gpointer data) { delete static_cast<Tick*>(data); });
}

TimeoutSource::~TimeoutSource() {
  if (!id_) return;
  if (windowless_) {
    gui_detail::TheWindowlessLoop().Remove(id_);
  } else {
    g_source_remove(id_);
  }
}

}  // namespace zb
