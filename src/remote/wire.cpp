/*
 * Implements the protocol's helpers: the hex check that register and report use on node ids and
 * generations, the Registered reader, and Decode, which register and report bodies pass through
 * before their records are read.
 */
#include "remote/wire.h"

#include <algorithm>

namespace dv::remote {
namespace {

using core::Json;
using core::OrderedJson;

}  // namespace

bool IsHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<Registered> RegisteredFromJSON(const Json& v) {
  Registered r;
  // Reset before reading so that a body without "protocol" leaves 0 here rather than the default
  // kProtocol.
  r.Protocol = 0;
  DV_TRY(core::ReadFields(v, r));
  return r;
}

Result<Json> Decode(const net::Request& r, std::initializer_list<std::string_view> allowed) {
  if (r.Header("Content-Type") != "application/json") return Fail("application/json required");
  if (r.body_too_large) return Fail("invalid JSON");
  bool trailing = false;
  auto doc = core::ParseFirstJSON(r.body, &trailing);
  if (!doc) return Fail("invalid JSON");
  if (doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      // Only top-level keys are checked, and a value that is not an object skips the check; an
      // unknown key fails before the trailing-data check.
      if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return Fail("invalid JSON");
    }
  }
  if (trailing) return Fail("exactly one JSON value required");
  return doc;
}

}  // namespace dv::remote
