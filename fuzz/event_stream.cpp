// A subscription's event stream as the source client reads it, in pieces of
// the sizes the first bytes choose, every event checked as a resumed stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool resumed = data[1] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  dv::sources::EventParser parser;
  dv::sources::EventChecker checker(std::string(64, 'e'), resumed ? std::string(64, 'e') + ":3" : "");
  const dv::sources::EventParser::Dispatch dispatch = [&](const dv::sources::StreamEvent& event) -> dv::Result<void> {
    auto checked = checker.Check(event);
    if (!checked) return dv::Fail(checked.error());
    return {};
  };
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    if (!parser.Feed(rest.substr(0, n), dispatch)) break;
    rest.remove_prefix(n);
  }
  return 0;
}
