#include "platform/gui/pictures.h"

#include <gdkmm/pixbufloader.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace zb {
namespace {

constexpr std::string_view kIconNamePrefix = "zembrant-image-";

struct ImageList {
  std::function<std::string_view(std::string_view)> find_file;
  std::vector<Glib::RefPtr<Gdk::Pixbuf>> pictures;  // empty until decoded
};

ImageList& SharedImageList() {
  static ImageList list;
  return list;
}

std::string FileName(int index) { return "image" + std::to_string(index) + ".png"; }

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> LoadPicture(std::string_view bytes) {
  auto loader = Gdk::PixbufLoader::create();
  loader->write(reinterpret_cast<const guint8*>(bytes.data()), bytes.size());
  loader->close();
  return loader->get_pixbuf();
}

int LoadImageList(std::function<std::string_view(std::string_view)> find_file) {
  ImageList& list = SharedImageList();
  int count = 0;
  while (!find_file(FileName(count)).empty()) ++count;
  list.find_file = std::move(find_file);
  list.pictures.assign(count, {});
  return count;
}

Glib::RefPtr<Gdk::Pixbuf> ImageListPicture(int index) {
  ImageList& list = SharedImageList();
  if (index < 0 || index >= static_cast<int>(list.pictures.size())) return {};
  Glib::RefPtr<Gdk::Pixbuf>& picture = list.pictures[index];
  if (!picture) picture = LoadPicture(list.find_file(FileName(index)));
  return picture;
}

int ImageListIndex(std::string_view icon_name) {
  if (!icon_name.starts_with(kIconNamePrefix)) return -1;
  std::string_view digits = icon_name.substr(kIconNamePrefix.size());
  int index = -1;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  return error == std::errc() && end == digits.data() + digits.size() ? index : -1;
}

}  // namespace zb
