/*
 * Appends compact JSON text straight to a caller's string. AppendJSONString escapes strings and
 * replaces ill-formed UTF-8, asking SequenceLength how long each multi-byte sequence is.
 * JsonWriter keeps, per open array or object, whether a value was written yet, and every key and
 * value method first calls separate to place commas. Calls must nest: each Begin needs its End,
 * and each Key is followed by one value.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/detail/conversions/to_chars.hpp>

namespace dv::core {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the
// bytes there do not start one. `bad` receives how many bytes form the maximal
// ill-formed prefix that one U+FFFD replaces (at least 1).
std::size_t SequenceLength(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence, so one replacement covers each
  // such byte alone.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  // Bytes after the second must be continuation bytes 0x80 to 0xBF. On the first byte that is out
  // of range or past the end, the k bytes before it form the bad prefix: for E2 82 41, bad is 2,
  // one replacement covers E2 82, and 41 is read again as plain text.
  for (std::size_t k = 1; k < length; ++k) {
    const bool in_range = i + k < text.size() && (k == 1 ? byte(i + k) >= low && byte(i + k) <= high
                                                         : byte(i + k) >= 0x80 && byte(i + k) <= 0xBF);
    if (!in_range) {
      bad = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // The run of bytes that go out as they are.
    std::size_t plain = i;
    while (plain < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[plain]);
      // Bytes of 0x80 and above end the run so that SequenceLength checks every multi-byte
      // sequence; 0x7F is below that and goes out unescaped.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++plain;
    }
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t length = SequenceLength(text, i, bad);
      if (length == 0) {
        out.append("\xEF\xBF\xBD");
        // bad is at least 1, so the loop always advances.
        i += bad;
      } else {
        out.append(text.data() + i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  out.push_back('"');
}

// A value right after its key takes no comma; otherwise, in an open container, a comma goes before
// every entry but the first. Writing {"a":1,"b":2}, the comma is placed by the second Key, not by
// the value. At top level nothing is added.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!started_.empty()) {
    if (started_.back()) out_.push_back(',');
    started_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  // separate runs before the push so the comma, if any, belongs to the enclosing container.
  separate();
  out_.push_back('{');
  started_.push_back(false);
}

void JsonWriter::EndObject() {
  // No separate here: a closing bracket never takes a comma.
  out_.push_back('}');
  started_.pop_back();
}

void JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  started_.push_back(false);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  started_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  separate();
  AppendJSONString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  separate();
  AppendJSONString(out_, text);
}

void JsonWriter::Int(std::int64_t value) {
  separate();
  // 24 bytes hold any 64-bit integer, the longest being 20 characters, so to_chars cannot run out
  // of room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::Uint(std::uint64_t value) {
  separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::Double(double value) {
  separate();
  // NaN and infinities become null, as DumpCompact writes them.
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  char buffer[64];
  // nlohmann's own shortest round-trip formatter keeps the digits, and the ".0" of a whole value,
  // equal to DumpCompact.
  const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, static_cast<std::size_t>(end - buffer));
}

void JsonWriter::Time(const core::Time& value) {
  separate();
  out_.push_back('"');
  value.AppendRFC3339(out_);  // digits and signs only: nothing to escape
  out_.push_back('"');
}

void JsonWriter::Bool(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Null() {
  separate();
  out_.append("null");
}

void JsonWriter::Value(const Json& value) {
  separate();
  // The parsed value is written through DumpCompact into a temporary string and appended whole.
  out_.append(DumpCompact(value));
}

}  // namespace dv::core
