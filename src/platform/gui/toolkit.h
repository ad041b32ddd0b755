// The toolkit itself, for the layer's own files only: GTK's headers, the toolkit's functions
// as the loaded library gives them, owners of its plain C handles, handlers connected to its
// signals, and the message dialog the layer's dialogs share. The build gives the toolkit's
// include paths to the layer alone, so this header (and GTK's) cannot be included anywhere
// else: forms see only the layer's public headers.
#pragma once

#include <gtk/gtk.h>
#include <pango/pangocairo.h>
// GTK 2 offers no public way to change the font options of the text a text view draws; its
// layout's contexts are the place (GTK 2 no longer changes, so this stays valid). See
// source_edit.cc.
#define GTK_TEXT_USE_INTERNAL_UNSUPPORTED_API
#include <gtk/gtktextlayout.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/gui/application.h"
#include "platform/gui/handles.h"

namespace zb {

// The toolkit is loaded at run time, only by a program that shows windows: GTK's headers give
// the types and signatures, and each function the layer calls (toolkit_functions.inc) is a
// pointer of the same name here, set by LoadToolkit (all of them, or none). Inside namespace zb
// that name means the pointer rather than GTK's own declaration, so the layer's calls, and those
// inside GTK's macros (GTK_IS_WINDOW calls gtk_window_get_type), read as GTK's and go to the
// loaded library.
#define ZB_TOOLKIT_FUNCTION(name) inline decltype(&::name) name = nullptr;
#include "platform/gui/toolkit_functions.inc"
#undef ZB_TOOLKIT_FUNCTION

// Owners of plain C handles, given back with their library's free function (one of the
// pointers above, read when the handle goes).
template <auto& free_function>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    free_function(handle);
  }
};
using FontDescription =
    std::unique_ptr<PangoFontDescription, FreeWith<pango_font_description_free>>;
using CairoContext = std::unique_ptr<cairo_t, FreeWith<cairo_destroy>>;
using CairoFontOptions =
    std::unique_ptr<cairo_font_options_t, FreeWith<cairo_font_options_destroy>>;
using ErrorOwner = std::unique_ptr<GError, FreeWith<g_error_free>>;
using StringOwner = std::unique_ptr<gchar, FreeWith<g_free>>;
using ObjectList = std::unique_ptr<GSList, FreeWith<g_slist_free>>;  // the list, not its items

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
// for "key-press-event". after: run after the object's own handler (else before it).
template <class Signature, class F>
SignalConnection Connect(gpointer instance, const char* signal, F&& handler, bool after = true) {
  using T = gui_detail::Trampoline<Signature>;
  auto* data = new typename T::Handler(std::forward<F>(handler));
  gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(T::Call), data, T::Free,
                                    after ? G_CONNECT_AFTER : GConnectFlags(0));
  return SignalConnection(instance, id);
}

// A modal message dialog with text and no buttons yet.
WidgetOwner<GtkDialog> NewMessageDialog(const std::string& text, GtkMessageType type);

}  // namespace zb
