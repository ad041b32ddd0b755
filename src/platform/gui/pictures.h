// Pictures: decoding images held in memory, and the image list that every window shares.
#pragma once

#include <functional>
#include <string_view>

#include <gdkmm/pixbuf.h>
#include <glibmm/refptr.h>

namespace zb {

// Decodes a picture (PNG, JPEG) held in memory.
Glib::RefPtr<Gdk::Pixbuf> LoadPicture(std::string_view bytes);

// Loads the shared image list ("image0.png", "image1.png", ... as find_file gives their
// bytes, up to the first that is missing) and makes it known to the designed layouts:
// image N is the icon named "zembrant-image-N" (48 x 48), so a tool button shows it through
// its icon-name property. Returns the number of images.
int LoadImageList(const std::function<std::string_view(std::string_view)>& find_file);

}  // namespace zb
