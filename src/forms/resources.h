// The designed layouts (GtkBuilder files) and images compiled into the program.
#pragma once

#include <string_view>

namespace zb {

// The bytes of the embedded file of that name ("main_form.ui", "image0.png", ...), or an
// empty view when there is none.
std::string_view FindResource(std::string_view name);

}  // namespace zb
