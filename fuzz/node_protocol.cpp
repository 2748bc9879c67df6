// Bodies another node sends: the strict reader, then every wire record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http.h"
#include "remote/wire.h"

// Decode reads the input as a JSON request body, and each record reader then gets the accepted
// document in turn, so one input exercises every reader on the same arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dv::net::Request r;
  // The request carries a JSON content type, as a peer's request would, so only the body varies
  // from run to run.
  r.headers.Set("Content-Type", "application/json");
  r.body.assign(reinterpret_cast<const char*>(data), size);
  auto doc = dv::remote::Decode(r,
                                {"protocol",
                                 "node_id",
                                 "name",
                                 "active",
                                 "generation",
                                 "epoch",
                                 "sequence",
                                 "kind",
                                 "snapshot",
                                 "alert",
                                 "lease"});
  // A body that Decode refuses ends the run, and none of the readers below sees it.
  if (!doc) return 0;
  (void)dv::remote::RegistrationFromJSON(*doc);
  (void)dv::remote::RegisteredFromJSON(*doc);
  (void)dv::remote::ReportFromJSON(*doc);
  (void)dv::remote::AlertFromJSON(*doc);
  // A snapshot or an envelope that reads is also written back with ToJSON, so the writer runs on
  // whatever its reader let through.
  if (auto s = dv::remote::SnapshotFromJSON(*doc)) (void)dv::remote::ToJSON(*s);
  if (auto e = dv::remote::EnvelopeFromJSON(*doc)) (void)dv::remote::ToJSON(*e);
  return 0;
}
