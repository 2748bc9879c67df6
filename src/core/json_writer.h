// A JSON writer that appends compact text straight to a string, for records
// written often (session lists, the node protocol's events) where building a
// document first would cost more than the writing itself.
//
// The text is byte for byte what DumpCompact makes of the same values: strings
// escaped the same way (control characters as \u00XX in lower case, everything
// else as it is, invalid UTF-8 replaced by U+FFFD one maximal bad sequence at a
// time), numbers in the same shortest round-trip form (a whole double keeps its
// ".0"), and NaN and infinities written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace dv::core {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; only inside an object.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void Time(const core::Time& value);
  void Bool(bool value);
  void Null();
  // A parsed value, written as DumpCompact writes it.
  void Value(const Json& value);

 private:
  void separate();

  std::string& out_;
  // Per open array or object: whether a value was written in it yet.
  std::vector<bool> started_;
  bool after_key_ = false;
};

// Appends text as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace dv::core
