#include "platform/gui/pictures.h"

#include <gdkmm/pixbufloader.h>
#include <gtk/gtk.h>

#include <string>

namespace zb {

Glib::RefPtr<Gdk::Pixbuf> LoadPicture(std::string_view bytes) {
  auto loader = Gdk::PixbufLoader::create();
  loader->write(reinterpret_cast<const guint8*>(bytes.data()), bytes.size());
  loader->close();
  return loader->get_pixbuf();
}

int LoadImageList(const std::function<std::string_view(std::string_view)>& find_file) {
  int count = 0;
  for (;; ++count) {
    std::string_view bytes = find_file("image" + std::to_string(count) + ".png");
    if (bytes.empty()) break;
    gtk_icon_theme_add_builtin_icon(("zembrant-image-" + std::to_string(count)).c_str(), 48,
                                    LoadPicture(bytes)->gobj());
  }
  return count;
}

}  // namespace zb
