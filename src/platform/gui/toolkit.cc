#include "platform/gui/toolkit.h"

#include <string>
#include <type_traits>

#include "platform/shared_library.h"

namespace zb {
namespace {

// GTK 2's library; the libraries it is built on come with it, and its functions are found
// through it.
constexpr char kToolkitLibrary[] = "libgtk-x11-2.0.so.0";

Failure ToolkitMissing(const std::string& problem) {
  return Failed(
      "The installer needs GTK 2 to show its windows, and " + problem +
      ". Install it with the system's package manager: on Debian and Ubuntu the package "
      "libgtk2.0-0 (named libgtk2.0-0t64 on Debian 13, Ubuntu 24.04 and later); on Fedora the "
      "package gtk2. Started with -x 1 the installer works without windows.");
}

// The loaded toolkit, which sets the layer's pointers to its functions. It stays for the
// whole process: GTK cannot be unloaded once it ran (it registers types and handlers in the
// libraries it is built on).
class LoadedToolkit {
 public:
  LoadedToolkit() : library_(kToolkitLibrary, SharedLibrary::Scope::kGlobal) {
    outcome_ = library_.Loaded()
                   ? ResolveFunctions()
                   : ToolkitMissing("it could not be loaded (" + library_.Problem() + ")");
  }
  const Done& Outcome() const { return outcome_; }

 private:
  // Every function or none: the first one missing is named.
  Done ResolveFunctions() const {
    std::string missing;
    auto resolve = [&](auto& function, const char* name) {
      function = library_.Function<std::remove_reference_t<decltype(function)>>(name);
      if (!function && missing.empty()) missing = name;
    };
#define ZB_TOOLKIT_FUNCTION(name) resolve(name, #name);
#include "platform/gui/toolkit_functions.inc"
#undef ZB_TOOLKIT_FUNCTION
    if (missing.empty()) return {};
#define ZB_TOOLKIT_FUNCTION(name) name = nullptr;
#include "platform/gui/toolkit_functions.inc"
#undef ZB_TOOLKIT_FUNCTION
    return ToolkitMissing(std::string(kToolkitLibrary) + " on this system has no function " +
                          missing);
  }

  SharedLibrary library_;
  Done outcome_;
};

}  // namespace

Done LoadToolkit() {
  static const LoadedToolkit* const toolkit = new LoadedToolkit;
  return toolkit->Outcome();
}

}  // namespace zb
