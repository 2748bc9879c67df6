// The JSON files of the configuration folder: the node configuration (read and
// validated), the access credentials and a usage snapshot.
#include <cstddef>
#include <cstdint>

#include "codexusage/usage.h"
#include "core/json.h"
#include "nodeconfig/config.h"
#include "remote/access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = dv::core::Json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  dv::nodeconfig::Config config;
  if (dv::nodeconfig::DecodeConfig(doc, config)) {
    (void)dv::nodeconfig::Validate(config);
    (void)config.InactivityTimeout();
    (void)dv::core::DumpCompact(dv::nodeconfig::ToJSON(config));
  }
  dv::remote::Access access;
  (void)dv::remote::DecodeAccess(doc, access);
  (void)dv::codexusage::SnapshotFromJSON(doc);
  return 0;
}
