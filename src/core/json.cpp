/*
 * Checks and parses JSON text and moves values between the sorted and ordered nlohmann types.
 * ParseFirstJSON runs CheckJSONDepth over the text before the recursive parser sees it, so the
 * first value is bounded by kMaxJSONDepth. Convert rebuilds a value node by node for ToOrdered and
 * FromOrdered. TypeName and WrongType build the messages that the field readers return when a
 * value has the wrong type.
 */
#include "core/json.h"

#include <istream>
#include <spanstream>

namespace dv::core {

Result<void> CheckJSONDepth(std::string_view text) {
  // Every bracket outside strings counts from the first byte on, whatever comes
  // before it (the parser itself skips a byte-order mark, for one); the scan
  // ends once the first array or object is closed.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string, brackets count for nothing, so "[\"]]]\"]" reaches depth 1 only.
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) {
          return Failf("json: nesting deeper than {} levels at byte {}", kMaxJSONDepth, i);
        }
        break;
      case ']':
      case '}':
        if (--depth == 0) return {};  // the first value is complete
        break;
      default: break;
    }
  }
  return {};
}

Result<Json> ParseFirstJSON(std::string_view text, bool* trailing) {
  DV_TRY(CheckJSONDepth(text));
  // The stream reads one value and stops after it, unlike J::parse, which rejects anything that
  // follows.
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  // After the value, white space is skipped and one character is peeked: for "{} x" trailing is
  // true, for "{}\n" it is false.
  if (trailing != nullptr) {
    in >> std::ws;
    *trailing = in.peek() != std::char_traits<char>::eof();
  }
  return doc;
}

namespace {
// Copies a value into another nlohmann type by recursion. Object keys are inserted one at a time
// in the source's iteration order, so a Json source gives sorted keys in the OrderedJson, and
// going back to Json sorts them again. Null and discarded both come out as null.
template <typename To, typename From>
To Convert(const From& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = Convert<To>(it.value());
      return out;
    }
    case value_t::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(Convert<To>(item));
      return out;
    }
    case value_t::string: return value.template get<std::string>();
    case value_t::boolean: return value.template get<bool>();
    case value_t::number_integer: return value.template get<std::int64_t>();
    case value_t::number_unsigned: return value.template get<std::uint64_t>();
    case value_t::number_float: return value.template get<double>();
    case value_t::binary: return To::binary(value.get_binary());
    case value_t::null:
    case value_t::discarded: break;
  }
  return nullptr;
}
}  // namespace

OrderedJson ToOrdered(const Json& value) { return Convert<OrderedJson>(value); }
Json FromOrdered(const OrderedJson& value) { return Convert<Json>(value); }

namespace detail {

// All three number kinds read as "number", so an error does not tell an integer from a fraction;
// discarded falls through to "value".
std::string_view TypeName(nlohmann::detail::value_t type) {
  using nlohmann::detail::value_t;
  switch (type) {
    case value_t::null: return "null";
    case value_t::object: return "object";
    case value_t::array: return "array";
    case value_t::string: return "string";
    case value_t::boolean: return "boolean";
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float: return "number";
    case value_t::binary: return "binary";
    case value_t::discarded: break;
  }
  return "value";
}

// For key "port", want "integer" and a string value the message is: json: cannot read string into
// field "port" of type integer.
Error WrongType(std::string_view key, std::string_view want, nlohmann::detail::value_t got) {
  return Error(fmt::format("json: cannot read {} into field \"{}\" of type {}", TypeName(got), key, want));
}

}  // namespace detail
}  // namespace dv::core
