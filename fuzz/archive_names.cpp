// Entry names of release packages. A name that passes is relative, stays
// inside the folder it is taken into and means the same on every system: no
// empty, "." or ".." part, no backslash or colon, no leading slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!dv::update::SafeEntry(name)) return 0;
  if (name.empty() || name.front() == '/' || name.find_first_of("\\:") != std::string_view::npos) std::abort();
  if (name.back() == '/') name.remove_suffix(1);
  for (;;) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") std::abort();
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return 0;
}
