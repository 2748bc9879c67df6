// JSON conventions shared by every record type.
//
// Records are written with nlohmann::ordered_json so keys come out in declared
// order; free-form objects (raw payloads, maps) use nlohmann::json, whose keys
// are sorted. The readers below follow one rule for every field: an absent key
// or null leaves the field as it is, a value of the wrong type is an error that
// names the key, and nothing else of the document is looked at.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"

namespace dv::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted in JSON from outside.
// Real peers nest a few dozen levels; the bound keeps every recursive walk over a
// parsed value (copy, comparison, writing it out) far from the end of a thread's
// stack, so every text from outside is checked against it before it is parsed.
inline constexpr std::size_t kMaxJSONDepth = 512;

// Fails when `text` nests arrays and objects deeper than kMaxJSONDepth before its
// first array or object is closed. Only brackets outside strings are looked at:
// text that is not JSON passes, and what follows that first array or object is
// not examined.
Result<void> CheckJSONDepth(std::string_view text);

// Parses text as one JSON value; the error carries the parser's position and
// reason, or the nesting bound.
template <typename J = Json>
Result<J> ParseJSON(std::string_view text) {
  DV_TRY(CheckJSONDepth(text));
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

// Parses the first JSON value of text, as a stream reader does; `trailing`, when
// given, tells whether anything but white space follows it.
Result<Json> ParseFirstJSON(std::string_view text, bool* trailing = nullptr);

// A nlohmann::json value copied into ordered form (keys stay sorted, as read).
OrderedJson ToOrdered(const Json& value);
Json FromOrdered(const OrderedJson& value);

namespace detail {
std::string_view TypeName(nlohmann::detail::value_t type);
Error WrongType(std::string_view key, std::string_view want, nlohmann::detail::value_t got);
}  // namespace detail

// Returns the member `key` of `object`, or null when absent.
template <typename J>
const J* Member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename J>
Result<void> ReadText(const J& object, std::string_view key, std::string& out) {
  const J* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(detail::WrongType(key, "string", v->type()));
  out = v->template get_ref<const std::string&>();
  return {};
}

template <typename J>
Result<void> ReadBool(const J& object, std::string_view key, bool& out) {
  const J* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(detail::WrongType(key, "boolean", v->type()));
  out = v->template get<bool>();
  return {};
}

// Whole numbers only; a number written with a fraction or exponent is accepted
// when its value is whole and fits.
template <typename J>
Result<void> ReadInt(const J& object, std::string_view key, std::int64_t& out) {
  const J* v = Member(object, key);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->template get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    const auto u = v->template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  } else if (v->is_number_float()) {
    const double d = v->template get<double>();
    if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
  }
  return Fail(detail::WrongType(key, "integer", v->type()));
}

template <typename J>
Result<void> ReadFloat(const J& object, std::string_view key, double& out) {
  const J* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return Fail(detail::WrongType(key, "number", v->type()));
  out = v->template get<double>();
  return {};
}

template <typename J>
Result<void> ReadTime(const J& object, std::string_view key, Time& out) {
  const J* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(detail::WrongType(key, "time string", v->type()));
  auto t = Time::Parse(v->template get_ref<const std::string&>());
  if (!t) return Fail(t.error().Wrap(fmt::format("json: field \"{}\"", key)));
  out = *t;
  return {};
}

template <typename J>
void PutTime(J& object, const char* key, const Time& t) {
  object[key] = t.Format();
}

// Omitted-when-empty writers.
template <typename J>
void PutText(J& object, const char* key, const std::string& text) {
  if (!text.empty()) object[key] = text;
}
template <typename J>
void PutInt(J& object, const char* key, std::int64_t value) {
  if (value != 0) object[key] = value;
}

}  // namespace dv::core

namespace dv::core {

// Compact text for the wire. Text that is not valid UTF-8 is written with U+FFFD
// in place of the bad bytes rather than failing the whole document.
template <typename J>
std::string DumpCompact(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Two-space indented text with a final line feed, for files.
template <typename J>
std::string DumpFile(const J& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace dv::core
