/*
 * Loads a shared library with dlopen, resolving every symbol at load time and keeping them out of
 * the global namespace, and looks symbols up by name with errors that name the library.
 */
#include "platform/library.h"

#include <dlfcn.h>

#include <fmt/core.h>

namespace dv::platform {

Result<SharedLibrary> SharedLibrary::Open(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return Failf("load {}: {}", name, reason != nullptr ? reason : "unknown error");
  }
  return SharedLibrary(handle, name);
}

Result<void*> SharedLibrary::symbol(const char* symbol) const {
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) return Failf("load {}: it has no {}", name_, symbol);
  return address;
}

}  // namespace dv::platform
