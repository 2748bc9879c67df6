/*
 * Converts and formats text. A UTF-8 decoder and encoder underlie validation, quoting and UTF-16LE
 * conversion, while Base64, hex, percent encoding, float formatting, splitting, trimming and
 * integer parsing need no decoding. DecodeRune is where bytes become code points; ValidUTF8,
 * AppendQuoted and EncodeUTF16LE all advance by its size, which is 1 for an invalid byte, so each
 * scan keeps moving. AppendQuoted relies on IsPrint, which binary-searches a table of inclusive
 * code point ranges, and on the lowercase hex digits that HexEncode also uses. ParseInt builds on
 * ParseUint and tells its two failures apart by the first word of the message.
 */
#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace dv::core {
namespace {

// An inclusive range of code points, lo through hi; IsPrint counts a rune as printable when some
// range holds it.
struct RuneRange {
  char32_t lo, hi;
};

// Must be sorted by lo without overlaps, because IsPrint binary-searches it and checks only the
// one range just before the upper bound.
constexpr RuneRange kPrintable[] = {
#include "core/printable_table.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// The lead byte sets the length and the payload bits. Each continuation byte must match 10xxxxxx
// and adds six bits, and the result must be at least the smallest value that needs that length.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  // Past the end the size is 0, so a loop that advances by size must test pos itself.
  if (pos >= text.size()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};

  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  std::size_t need;
  char32_t rune, min;
  // 0xC0 and 0xC1 fall to the else branch because they could only start overlong two-byte forms,
  // and lead bytes above 0xF4 would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // The lead byte and all need continuation bytes must lie inside text; a truncated sequence is
  // invalid and consumes only its lead byte.
  if (text.size() - pos <= need) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, below min 0x800, so this overlong form fails; ED A0 80 gives
  // 0xD800, a surrogate.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, need + 1, true};
}

// Surrogates and values past U+10FFFF are written as U+FFFD, so every output sequence is
// well-formed UTF-8. Example: U+20AC gives E2 82 AC.
void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

// Empty text passes. The scan stops at the first sequence DecodeRune rejects.
bool ValidUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto r = DecodeRune(text, pos);
    if (!r.valid) return false;
    pos += r.size;
  }
  return true;
}

bool IsPrint(char32_t rune) {
  // ASCII is decided directly: space through tilde.
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  // upper_bound finds the first range whose lo exceeds rune. Only the range before it can hold
  // rune, so rune is printable when it is no greater than that range's hi.
  const auto it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune, [](char32_t r, const RuneRange& range) {
        return r < range.lo;
      });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

// Printable ASCII is copied byte by byte, with quote and backslash escaped. Anything else is
// decoded as a whole sequence, so a printable multi-byte character is copied unchanged.
void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    const auto r = DecodeRune(text, pos);
    const std::size_t size = r.size;
    // An invalid sequence has size 1, so only its lead byte c is written as \xNN and the scan
    // resumes at the next byte.
    if (!r.valid) {
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    } else if (IsPrint(r.rune)) {
      out.append(text.substr(pos, size));
    } else {
      switch (r.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits;
          if (r.rune < 0x20 || r.rune == 0x7F) {
            out += "\\x", digits = 2;
          } else if (r.rune < 0x10000) {
            out += "\\u", digits = 4;
          } else {
            out += "\\U", digits = 8;
          }
          // Writes the low digits*4 bits, most significant nibble first, zero-padded to the width.
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(kHexDigits[(r.rune >> shift) & 0xF]);
          }
        }
      }
    }
    pos += size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the two quotes plus the unescaped text; escapes only make the string grow.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

// Invalid bytes decode to U+FFFD with size 1, so each one becomes a single 0xFFFD unit. The
// reserve of two bytes per input byte is exact for ASCII.
std::vector<std::uint8_t> EncodeUTF16LE(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  auto put = [&out](char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto r = DecodeRune(text, pos);
    pos += r.size;
    // Example: U+1F600 leaves v = 0xF600, giving the high unit 0xD83D and the low unit 0xDE00,
    // each written low byte first.
    if (r.rune >= 0x10000) {
      const char32_t v = r.rune - 0x10000;
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put(static_cast<char16_t>(r.rune));
    }
  }
  return out;
}

std::string DecodeUTF16LE(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // A trailing odd byte is ignored, since units counts whole pairs.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&bytes](std::size_t i) -> char32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    // A high surrogate pairs only with an immediately following low one, and that low unit is then
    // consumed too.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendRune(out, u);  // an unpaired surrogate comes out as U+FFFD
  }
  return out;
}

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup from byte to six-bit value, built at compile time. Every byte outside the
// alphabet, '=' included, maps to -1.
constexpr std::array<std::int8_t, 256> MakeBase64Values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kBase64Values = MakeBase64Values();
}  // namespace

// Each three bytes become four characters of six bits each. The output length is 4 * ceil(n / 3),
// which the reserve computes.
std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". Example:
  // the single byte 0x4D yields "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Line breaks are dropped wherever they appear. The rest must form whole quartets, so empty input
// gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      // '=' counts as padding only in the third or fourth place of the last quartet. It shifts in
      // six zero bits, so the byte positions stay aligned.
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const auto d = kBase64Values[static_cast<unsigned char>(c)];
      // A real character after padding fails, so "AB=C" is rejected, while "AB==" decodes to one
      // byte and "ABC=" to two.
      if (d < 0 || pad > 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  return out;
}

// Two lowercase digits per byte, high nibble first.
std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

// std::to_chars in scientific form without a precision gives the shortest digits that round-trip.
// The exponent is then read back, and when it is in range the digits are placed around a decimal
// point.
void AppendShortestFloat(std::string& out, double value, int min_exponent, int max_exponent) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) {  // inf or nan
    out.append(sci);
    return;
  }
  int exponent = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is left for from_chars to parse.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < min_exponent || exponent >= max_exponent) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Examples: 1.2345e+03 gives point 4 and "1234.5"; 1.5e-04 gives point -3 and "0.00015"; 1e+20
  // gives point 21, so a 1 followed by 20 zeros.
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// substr with npos takes the rest, so the last part is pushed before the loop returns, and a
// trailing separator adds a final empty part. Example: "a,,b" gives "a", "", "b".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  // Text that is empty or all white space gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

int CompareDigits(std::string_view a, std::string_view b) {
  // With lengths equal, byte order matches numeric order, given no leading zeros.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// keep is called for every byte and must not be null. Bytes it rejects become %XX with uppercase
// digits, such as a space as %20.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Rejects empty text, signs, spaces and any other non-digit; leading zeros are accepted.
Result<std::uint64_t> ParseUint(std::string_view text) {
  if (text.empty()) return Failf("invalid number {}", Quote(text));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Failf("invalid number {}", Quote(text));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value * 10 + digit fits. With value 1844674407370955161,
    // digit 5 reaches UINT64_MAX exactly and digit 6 fails.
    if (value > (UINT64_MAX - digit) / 10) return Failf("number {} out of range", Quote(text));
    value = value * 10 + digit;
  }
  return value;
}

Result<std::int64_t> ParseInt(std::string_view text) {
  const bool negative = text.starts_with('-');
  std::string_view digits = text;
  // At most one sign is stripped and the rest goes to ParseUint, so "--5" and a lone "-" are
  // invalid.
  if (negative || text.starts_with('+')) digits.remove_prefix(1);
  auto magnitude = ParseUint(digits);
  if (!magnitude) {
    // ParseUint quotes only the digits, so the error is rebuilt around the full text; the first
    // word of its message tells invalid from out of range.
    if (magnitude.error().message().starts_with("invalid")) return Failf("invalid number {}", Quote(text));
    return Failf("number {} out of range", Quote(text));
  }
  // A negative magnitude may reach 2^63, one more than a positive one, so "-9223372036854775808"
  // parses; negating in unsigned and then casting gives INT64_MIN.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (*magnitude > limit) return Failf("number {} out of range", Quote(text));
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

}  // namespace dv::core
