// Shared libraries loaded at their first use instead of linked: a program
// started for every agent event should not pay at each start for libraries
// that only the long-running daemon needs, now and then.
#pragma once

#include <cstring>

#include "core/error.h"

namespace dv::platform {

// A loaded library; it stays loaded for the life of the process.
class SharedLibrary {
 public:
  // Errors: "load NAME: REASON".
  static Result<SharedLibrary> Open(const char* name);

  // Sets `function` to the library's `symbol`. Errors: "load NAME: it has no SYMBOL".
  template <typename F>
  Result<void> Resolve(F& function, const char* symbol) const {
    auto address = this->symbol(symbol);
    if (!address) return Fail(address.error());
    void* raw = *address;
    std::memcpy(&function, &raw, sizeof function);
    return {};
  }

 private:
  SharedLibrary(void* handle, const char* name) : handle_(handle), name_(name) {}
  Result<void*> symbol(const char* symbol) const;

  void* handle_;
  const char* name_;
};

}  // namespace dv::platform
