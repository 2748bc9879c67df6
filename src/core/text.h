// Text helpers shared by every package: UTF-8 and UTF-16 conversion, the
// double-quoted escaped form used in messages ("%q") and in log lines, and the
// Base64 and hexadecimal encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::core {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for an invalid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid sequence, 0 at the end
  bool valid;
};

// Decodes the UTF-8 sequence starting at text[pos]. Overlong forms, surrogates
// and values past U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);
void AppendRune(std::string& out, char32_t rune);
bool ValidUTF8(std::string_view text);
// The C0 and C1 control characters and DEL: U+0000-U+001F and U+007F-U+009F.
inline bool IsControl(char32_t rune) { return rune <= 0x1f || (rune >= 0x7f && rune <= 0x9f); }

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune);

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// characters; printable characters, non-ASCII included, as they are.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// UTF-16 little-endian bytes of a UTF-8 text; invalid UTF-8 becomes U+FFFD and
// characters past the basic plane become surrogate pairs.
std::vector<std::uint8_t> EncodeUTF16LE(std::string_view text);
// UTF-8 text of UTF-16 little-endian bytes (an even count); unpaired surrogates
// become U+FFFD.
std::string DecodeUTF16LE(std::span<const std::uint8_t> bytes);

// Standard Base64 alphabet with padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Strict standard Base64 with padding; line feeds and carriage returns are
// skipped. Empty on any other malformation.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const std::uint8_t> bytes);

// Every byte of `text` for which `keep` is false as "%" and two upper-case
// hexadecimal digits.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

// The parts of `text` between each `separator`: n separators give n + 1 parts,
// empty ones included ("" gives one empty part).
std::vector<std::string_view> Split(std::string_view text, char separator);

// `text` without the ASCII white space at either end.
std::string_view TrimSpace(std::string_view text);

// Orders two decimal numbers written as digits without leading zeros by their
// values, however many digits they have: the longer one is the greater, and of
// two as long the one that sorts later. Answers -1, 0 or 1.
int CompareDigits(std::string_view a, std::string_view b);

// Decimal numbers as devices and peers write them: digits only (a sign too for
// ParseInt). Errors read "invalid number \"x\"" and "number \"x\" out of range".
Result<std::uint64_t> ParseUint(std::string_view text);
Result<std::int64_t> ParseInt(std::string_view text);

// The shortest decimal text that reads back to the same double. Plain decimal
// when the decimal exponent lies in [min_exponent, max_exponent), with the
// digits padded by zeros (1e+20 as 100000000000000000000); exponent form with a
// sign and at least two digits otherwise (1e+06, 1.5e-07).
void AppendShortestFloat(std::string& out, double value, int min_exponent, int max_exponent);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace dv::core
