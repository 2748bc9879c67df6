// Tool signatures: two hook payloads that describe the same tool call with the
// same input must give the same text, whatever order or spacing the agent used.
#include <cmath>

#include "core/text.h"
#include "crypto/crypto.h"
#include "service/manager.h"

namespace dv::service {
namespace {

void AppendString(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // Markup characters are escaped so the text is safe inside HTML too.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in JavaScript.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Every number as a 64-bit float in its shortest round-trip form: plain
// decimal from 1e-6 up to 1e21, exponent form outside ("1e-7", "1e+21").
void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const std::size_t start = out.size();
  core::AppendShortestFloat(out, value, -6, 21);
  // "1e-07" becomes "1e-7"; positive exponents keep their two digits.
  if (const std::size_t e = out.find("e-0", start); e != std::string::npos) out.erase(e + 2, 1);
}

void AppendCanonical(std::string& out, const core::Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {  // keys in ascending byte order
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        AppendCanonical(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        AppendCanonical(out, item);
      }
      out.push_back(']');
      return;
    }
    case value_t::string: AppendString(out, value.get_ref<const std::string&>()); return;
    case value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float: AppendNumber(out, value.get<double>()); return;
    default: out += "null"; return;
  }
}

std::string SHA256Hex(std::string_view data) { return core::HexEncode(crypto::SHA256(core::AsBytes(data))); }

}  // namespace

std::string CanonicalJSON(const core::Json& value) {
  std::string out;
  AppendCanonical(out, value);
  return out;
}

std::string ToolSignature(const core::Json& payload) {
  if (!payload.is_object()) return {};
  const auto name = payload.find("tool_name");
  if (name == payload.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return {};
  const auto input = payload.find("tool_input");
  if (input == payload.end()) return {};
  return SHA256Hex(CanonicalJSON(core::Json::array({*name, *input})));
}

}  // namespace dv::service
