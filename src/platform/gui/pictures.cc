/*
 * Decodes images from memory and keeps one image list for the whole process. LoadImageList comes
 * first: it counts the files and stores find_file but decodes nothing. ImageListPicture then
 * decodes and caches single images, and ImageListIndex finds the index to ask it for. Before the
 * list is loaded, any index gives an empty picture.
 */
#include "platform/gui/pictures.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/gui/toolkit.h"

namespace zb {
namespace {

constexpr std::string_view kIconNamePrefix = "zembrant-image-";

struct ImageList {
  std::function<std::string_view(std::string_view)> find_file;
  std::vector<Picture> pictures;  // empty until decoded
};

ImageList& SharedImageList() {
  static ImageList list;
  return list;
}

std::string FileName(int index) { return "image" + std::to_string(index) + ".png"; }

}  // namespace

Picture LoadPicture(std::string_view bytes) {
  auto loader = GObjectRef<GdkPixbufLoader>::Adopt(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  // Closed also after a failed write, so the loader ends cleanly; the first error counts.
  bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  ErrorOwner failure(error);
  if (!written || !closed)
    throw Error(std::string("Cannot decode a picture: ") +
                (failure ? failure->message : "unknown format"));
  // The pixbuf belongs to the loader, which goes at the end of this function, so the result takes
  // its own reference.
  return Picture::Share(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

int LoadImageList(std::function<std::string_view(std::string_view)> find_file) {
  ImageList& list = SharedImageList();
  // Counting stops at the first gap: with images 0, 1 and 3 the count is 2.
  int count = 0;
  while (!find_file(FileName(count)).empty()) ++count;
  list.find_file = std::move(find_file);
  // Also drops pictures decoded from a previous list.
  list.pictures.assign(count, {});
  return count;
}

Picture ImageListPicture(int index) {
  ImageList& list = SharedImageList();
  if (index < 0 || index >= static_cast<int>(list.pictures.size())) return {};
  Picture& picture = list.pictures[index];
  // If decoding throws, the slot stays empty and the next call tries again.
  if (!picture) picture = LoadPicture(list.find_file(FileName(index)));
  return picture;
}

int ImageListIndex(std::string_view icon_name) {
  if (!icon_name.starts_with(kIconNamePrefix)) return -1;
  std::string_view digits = icon_name.substr(kIconNamePrefix.size());
  int index = -1;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // All the rest must be a number: "zembrant-image-12" gives 12, "zembrant-image-12x" and a bare
  // prefix give -1.
  return error == std::errc() && end == digits.data() + digits.size() ? index : -1;
}

}  // namespace zb
