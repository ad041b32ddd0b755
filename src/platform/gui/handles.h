// Owners of the toolkit's handles: a reference to a GObject, a widget, a signal handler, a
// timeout source. Each gives its handle back exactly once, when the owner goes.
//
// This header, as every public header of the layer, compiles without the toolkit's headers:
// the toolkit's types it names are only declared, and whatever touches them is written in
// the layer's own files (see toolkit.h).
#pragma once

#include <functional>
#include <memory>
#include <utility>

// The toolkit's types that the layer's interface names (declared as the toolkit declares
// them, so the toolkit's own headers may follow).
struct _GdkPixbuf;
struct _GtkBuilder;
struct _GtkWidget;
struct _GtkWindow;
using GdkPixbuf = _GdkPixbuf;
using GtkBuilder = _GtkBuilder;
using GtkWidget = _GtkWidget;
using GtkWindow = _GtkWindow;

namespace zb {

namespace gui_detail {
void RefObject(void* object);
void UnrefObject(void* object);
}  // namespace gui_detail

// A widget that is destroyed with its owner (a top-level window, a dialog).
struct DestroyWidget {
  void operator()(void* widget) const;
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
    if (object) gui_detail::RefObject(object);
    return Adopt(object);
  }
  GObjectRef(const GObjectRef& other) : object_(other.object_) {
    if (object_) gui_detail::RefObject(object_);
  }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectRef() {
    if (object_) gui_detail::UnrefObject(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { GObjectRef().swap(*this); }
  void swap(GObjectRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

// A handler connected to a signal of an object (made by Connect, see toolkit.h);
// disconnected when this goes. It keeps a reference to the object, so the handler can always
// be disconnected.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(void* instance, unsigned long id);
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    std::swap(instance_, other.instance_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~SignalConnection();

 private:
  void* instance_ = nullptr;
  unsigned long id_ = 0;
};

// A function called every interval milliseconds of the application's loop until this goes:
// the toolkit's loop when the application has a display, else the loop without windows.
class TimeoutSource {
 public:
  TimeoutSource() = default;
  TimeoutSource(unsigned interval, std::function<void()> tick);
  TimeoutSource(TimeoutSource&& other) noexcept
      : id_(std::exchange(other.id_, 0)), windowless_(other.windowless_) {}
  TimeoutSource& operator=(TimeoutSource&& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(windowless_, other.windowless_);
    return *this;
  }
  ~TimeoutSource();

 private:
  unsigned id_ = 0;
  bool windowless_ = false;
};

}  // namespace zb
