// The bodies of the hook endpoints: an event, a context-usage report, a session
// reference; each read back from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "model/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the hook routes read them: the first value of the body.
  const auto parsed = dv::core::ParseFirstJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const dv::core::Json& doc = *parsed;
  if (auto e = dv::model::AgentEventFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*e));
  if (auto c = dv::model::ContextUsageFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*c));
  if (auto r = dv::model::SessionRefFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*r));
  if (auto s = dv::model::StatusFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*s));
  return 0;
}
