// Shared libraries loaded at run time, for the ones a run may not need at all (or not early).
#pragma once

#include <memory>
#include <string>

namespace zb {

// Owns one loaded shared library and unloads it when it goes.
class SharedLibrary {
 public:
  // Who finds the library's symbols by name: only this owner's look-ups, or also every
  // look-up of the process (dlsym(RTLD_DEFAULT)), for a library that finds its own functions
  // that way (GTK's layout builder finds widget types by their functions' names).
  enum class Scope { kPrivate, kGlobal };

  // Loads the library of that name by the system's rules (dlopen; a bare name is searched
  // in the system's library path only). Loaded tells whether that worked.
  explicit SharedLibrary(const char* name, Scope scope = Scope::kPrivate);

  bool Loaded() const { return handle_ != nullptr; }
  // Why the last load or look-up failed (the system's text).
  const std::string& Problem() const { return problem_; }
  // The function of that name, or nullptr.
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

 private:
  void* Symbol(const char* name) const;

  struct Unload {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Unload> handle_;
  std::string problem_;
};

}  // namespace zb
