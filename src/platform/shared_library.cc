#include "platform/shared_library.h"

#include <dlfcn.h>

namespace zb {

// A library of its own scope (libcurl, the MySQL client) is bound lazily, as the libraries a
// program is linked with: the load does not look up every function of a tree of libraries of
// which the program calls a few (those it calls itself it looks up at once). The toolkit
// calls most of its own while it starts, which costs less bound at once.
SharedLibrary::SharedLibrary(const char* name, Scope scope)
    : handle_(
          dlopen(name, scope == Scope::kGlobal ? RTLD_NOW | RTLD_GLOBAL : RTLD_LAZY | RTLD_LOCAL)) {
  if (!handle_) problem_ = dlerror();
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ ? dlsym(handle_.get(), name) : nullptr;
}

void SharedLibrary::Unload::operator()(void* handle) const { dlclose(handle); }

}  // namespace zb
