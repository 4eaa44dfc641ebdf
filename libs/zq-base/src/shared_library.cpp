// dlopen and dlsym behind SharedLibrary, see shared_library.h.
#include "zq/base/shared_library.h"

#include <dlfcn.h>

namespace zq {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
  // RTLD_LOCAL: the engine's symbols stay out of the global scope, so no later library binds to
  // them by accident; RTLD_NOW: a library that cannot be fully bound fails here, not mid-call.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return std::unexpected(why ? std::string(why) : name + ": cannot be loaded");
  }
  return SharedLibrary(h, name);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) return std::unexpected(name_ + ": no symbol " + name);
  return p;
}

}  // namespace zq
