// A hook payload as an agent writes it on the hook command's standard input,
// read and mapped to an event by every provider's adapter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapter/adapter.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = dv::core::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->is_object()) return 0;
  auto payload = dv::adapter::PayloadFromJSON(*doc);
  if (!payload) return 0;
  payload->Raw = *doc;  // a deep copy, as the hook command makes
  for (const dv::adapter::Adapter* a : dv::adapter::Registry()) {
    if (auto event = a->MapEvent(*payload)) {
      event->Payload = payload->Raw;
      (void)dv::core::DumpCompact(dv::model::ToJSON(*event));
    }
  }
  return 0;
}
