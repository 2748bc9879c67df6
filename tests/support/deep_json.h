// JSON texts nested to a chosen depth, for the tests of the nesting bound that
// every reader of outside JSON applies.
#pragma once

#include <cstddef>
#include <string>

namespace dv::testing {

// `levels` arrays or objects, one inside the other, around `inner`:
// "[[[1]]]" or "{"a":{"a":1}}".
inline std::string Nested(std::size_t levels, bool objects, const std::string& inner = "1") {
  std::string text;
  text.reserve(levels * (objects ? 6 : 2) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? '}' : ']';
  return text;
}

// The depths every reader is tried with: well inside the bound, just inside,
// just past it, and deep enough to overflow a thread's stack in any recursive walk.
struct DepthCase {
  std::size_t levels;
  bool accepted;
};
inline constexpr DepthCase kDepthCases[] = {{10, true}, {500, true}, {512, true}, {513, false}, {100000, false}};

}  // namespace dv::testing
