#include "platform/shared_library.h"

#include <dlfcn.h>

namespace zb {

SharedLibrary::SharedLibrary(const char* name, Scope scope)
    : handle_(dlopen(name, RTLD_NOW | (scope == Scope::kGlobal ? RTLD_GLOBAL : RTLD_LOCAL))) {
  if (!handle_) problem_ = dlerror();
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ ? dlsym(handle_.get(), name) : nullptr;
}

void SharedLibrary::Unload::operator()(void* handle) const { dlclose(handle); }

}  // namespace zb
