/*
 * Checks firmware release identifiers and orders versions. SplitVersion is the one parser behind
 * both ValidVersion and Compare, so Compare accepts exactly the versions ValidVersion does.
 * Character classes are plain ASCII ranges and do not depend on the locale.
 */
#include "firmware/release.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "core/text.h"
#include "net/release_fetch.h"

namespace dv::firmware {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// A decimal number without leading zeros: "0", or digits not starting with 0.
bool CanonicalNumber(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return false;
  // "0" passes and "07" fails, so each number has one spelling and equal versions are equal
  // strings.
  return digits.size() == 1 || digits.front() != '0';
}

// The major and minor numbers of a valid version, as their digits.
struct Numbers {
  std::string_view major;
  std::string_view minor;
};

std::optional<Numbers> SplitVersion(std::string_view version) {
  // The 32-byte limit includes the "v". In "v1.2.3" the first dot splits off "2.3" as the minor
  // number, which fails, so three-part versions are rejected.
  if (version.size() >= 32 || !version.starts_with('v')) return std::nullopt;
  const std::string_view numbers = version.substr(1);
  const std::size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  Numbers n{numbers.substr(0, dot), numbers.substr(dot + 1)};
  if (!CanonicalNumber(n.major) || !CanonicalNumber(n.minor)) return std::nullopt;
  return n;
}

bool LowerHex(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), IsLowerHex);
}

}  // namespace

bool ValidModel(std::string_view model) {
  if (model.empty() || model.size() > 32 || !IsAlnum(model.front())) return false;
  return std::all_of(model.begin(), model.end(), [](char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool ValidVersion(std::string_view version) { return SplitVersion(version).has_value(); }

bool ValidCommit(std::string_view commit) { return LowerHex(commit, 40, 64); }

bool ValidChecksum(std::string_view checksum) { return LowerHex(checksum, 64, 64); }

Result<int> Compare(std::string_view a, std::string_view b) {
  const auto x = SplitVersion(a);
  const auto y = SplitVersion(b);
  if (!x || !y) return Fail(kInvalidVersion);
  // Digit strings are compared as numbers, so v10.0 against v9.99 decides on major 10 over 9 and
  // returns 1 despite the text order.
  if (const int major = core::CompareDigits(x->major, y->major); major != 0) return major;
  return core::CompareDigits(x->minor, y->minor);
}

std::string AssetName(std::string_view model, std::string_view version) {
  return fmt::format("deskvigil-{}-{}.bin", model, version);
}

Result<std::string> FindChecksum(std::string_view sums, std::string_view filename) {
  return net::FindChecksum(sums, filename, kBadChecksum, kChecksumMissing);
}

}  // namespace dv::firmware
