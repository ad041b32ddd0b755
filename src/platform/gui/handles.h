// Owners of the toolkit's handles: plain C handles, a reference to a GObject, a signal
// handler, a timeout source. Each gives its handle back exactly once, when the owner goes.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/gui/application.h"

namespace zb {

// Owners of plain C handles, given back with their library's free function.
template <auto free_function>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    free_function(handle);
  }
};
using FontDescription = std::unique_ptr<PangoFontDescription, FreeWith<pango_font_description_free>>;
using CairoContext = std::unique_ptr<cairo_t, FreeWith<cairo_destroy>>;
using CairoFontOptions = std::unique_ptr<cairo_font_options_t, FreeWith<cairo_font_options_destroy>>;

// A widget that is destroyed with its owner (a top-level window, a dialog).
struct DestroyWidget {
  template <class T>
  void operator()(T* widget) const {
    gtk_widget_destroy(GTK_WIDGET(widget));
  }
};
template <class T>
using WidgetOwner = std::unique_ptr<T, DestroyWidget>;

// One reference to a GObject (a picture, a builder, a layout); copies take references of
// their own.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (as the toolkit's *_new functions return them).
  static GObjectRef Adopt(T* object) {
    GObjectRef ref;
    ref.object_ = object;
    return ref;
  }
  // Takes a reference of its own to an object the caller does not own.
  static GObjectRef Share(T* object) {
    return Adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }
  GObjectRef(const GObjectRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { GObjectRef().swap(*this); }
  void swap(GObjectRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

// A handler connected to a signal of an object; disconnected when this goes. It keeps a
// reference to the object, so the handler can always be disconnected.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
    g_object_ref(instance_);
  }
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    std::swap(instance_, other.instance_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~SignalConnection() {
    if (!instance_) return;
    if (g_signal_handler_is_connected(instance_, id_)) g_signal_handler_disconnect(instance_, id_);
    g_object_unref(instance_);
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

namespace gui_detail {

// The C function the toolkit calls for a handler of that signature (the emitting object
// first, the handler's data last); the handler runs through the application's guard, and a
// handler whose exception the guard caught returns its type's default (FALSE: not handled).
template <class Signature>
struct Trampoline;
template <class R, class... A>
struct Trampoline<R(A...)> {
  using Handler = std::function<R(A...)>;
  static R Call(gpointer /*instance*/, A... args, gpointer data) {
    auto& handler = *static_cast<Handler*>(data);
    if constexpr (std::is_void_v<R>) {
      Application.Guard([&] { handler(args...); });
    } else {
      R result{};
      Application.Guard([&] { result = handler(args...); });
      return result;
    }
  }
  static void Free(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }
};

}  // namespace gui_detail

// Connects handler to signal of instance. Signature is the handler's: the signal's
// arguments without the emitting object and the data pointer, e.g. gboolean(GdkEventKey*)
// for "key-press-event". after: run after the object's own handler.
template <class Signature, class F>
SignalConnection Connect(gpointer instance, const char* signal, F&& handler, bool after) {
  using T = gui_detail::Trampoline<Signature>;
  auto* data = new typename T::Handler(std::forward<F>(handler));
  gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(T::Call), data, T::Free,
                                    after ? G_CONNECT_AFTER : GConnectFlags(0));
  return SignalConnection(instance, id);
}

// A function called every interval milliseconds of the default main loop until this goes.
class TimeoutSource {
 public:
  TimeoutSource() = default;
  TimeoutSource(unsigned interval, std::function<void()> tick);
  TimeoutSource(TimeoutSource&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  TimeoutSource& operator=(TimeoutSource&& other) noexcept {
    std::swap(id_, other.id_);
    return *this;
  }
  ~TimeoutSource();

 private:
  guint id_ = 0;
};

}  // namespace zb
