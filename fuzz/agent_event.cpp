// The bodies of the hook endpoints: an event, a context-usage report, a session
// reference; each read back from its own JSON form.
#include <cstddef>
#include <cstdint>

#include "core/json.h"
#include "model/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = dv::core::Json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  if (auto e = dv::model::AgentEventFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*e));
  if (auto c = dv::model::ContextUsageFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*c));
  if (auto r = dv::model::SessionRefFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*r));
  if (auto s = dv::model::StatusFromJSON(doc)) (void)dv::core::DumpCompact(dv::model::ToJSON(*s));
  return 0;
}
