// RFC 3339 times and duration texts, as configuration files and peers write
// them; whatever reads must write back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = dv::core::Time::Parse(text)) {
    auto again = dv::core::Time::Parse(t->Format());
    if (!again || !(*again == *t)) std::abort();
  }
  if (auto d = dv::core::ParseDuration(text)) {
    auto again = dv::core::ParseDuration(dv::core::FormatDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  return 0;
}
