// Pictures: decoding images held in memory, and the image list that every window shares.
#pragma once

#include <functional>
#include <string_view>

#include "platform/gui/handles.h"

namespace zb {

using Picture = GObjectRef<GdkPixbuf>;

// Decodes a picture (PNG, JPEG) held in memory.
Picture LoadPicture(std::string_view bytes);

// Sets the shared image list ("image0.png", "image1.png", ... as find_file gives their bytes,
// up to the first that is missing; find_file must stay usable). Image N is shown by the
// designed tool buttons whose icon name is "zembrant-image-N" (48 x 48). Each image is decoded
// when a window first needs it. Returns the number of images.
int LoadImageList(std::function<std::string_view(std::string_view)> find_file);

// Image index of the list, decoded on first use; empty when the list has no such image.
Picture ImageListPicture(int index);

// The image index that an icon name of the designed layouts stands for, or -1.
int ImageListIndex(std::string_view icon_name);

}  // namespace zb
