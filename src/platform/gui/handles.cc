/*
 * Ties a repeating GLib timer to the lifetime of its owner.
 */
#include "platform/gui/handles.h"

namespace zb {

TimeoutSource::TimeoutSource(unsigned interval, std::function<void()> tick) {
  using Tick = std::function<void()>;
  // GLib holds the heap copy of tick and deletes it through the last argument when the source is
  // destroyed.
  id_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval,
      [](gpointer data) -> gboolean {
        Application.Guard(*static_cast<Tick*>(data));
        return TRUE;
      },
      new Tick(std::move(tick)), [](gpointer data) { delete static_cast<Tick*>(data); });
}

TimeoutSource::~TimeoutSource() {
  if (id_) g_source_remove(id_);
}

}  // namespace zb
