// A hook payload as an agent writes it on the hook command's standard input,
// read and mapped to an event by every provider's adapter.
#include <cstddef>
#include <cstdint>

#include "adapter/adapter.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = dv::core::Json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto payload = dv::adapter::PayloadFromJSON(doc);
  if (!payload) return 0;
  payload->Raw = doc;
  for (const dv::adapter::Adapter* a : dv::adapter::Registry()) (void)a->MapEvent(*payload);
  return 0;
}
