// The JSON files of the configuration folder: the node configuration (read and
// validated), the access credentials and a usage snapshot.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codexusage/usage.h"
#include "core/json.h"
#include "credentials/credentials.h"
#include "nodeconfig/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = dv::core::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const dv::core::Json& doc = *parsed;
  dv::nodeconfig::Config config;
  if (dv::nodeconfig::DecodeConfig(doc, config)) {
    (void)dv::nodeconfig::Validate(config);
    (void)config.InactivityTimeout();
    (void)dv::core::DumpCompact(dv::nodeconfig::ToJSON(config));
  }
  dv::credentials::Access access;
  (void)dv::credentials::DecodeAccess(doc, access);
  (void)dv::codexusage::SnapshotFromJSON(doc);
  return 0;
}
