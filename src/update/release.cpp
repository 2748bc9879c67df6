/*
 * Checks the text forms of release versions, commits and checksums, and builds package names from
 * them. ValidStable splits off build metadata after '+' and checks each of its dot-separated
 * identifiers. It then requires exactly three numbers. CompareStable and ArchiveName call it
 * first, so Numbers only ever sees text with two dots before any '+'.
 */
#include "update/release.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "core/text.h"

namespace dv::update {
namespace {

bool Digits(std::string_view text) {
  // An empty text has no character outside the digits, so it is refused separately.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number of a version: digits without a leading zero.
bool Number(std::string_view text) { return Digits(text) && (text.size() == 1 || text[0] != '0'); }

// A dot-separated identifier of build metadata: [0-9A-Za-z-]+.
bool Identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The three numbers of a stable version, build metadata dropped.
std::array<std::string_view, 3> Numbers(std::string_view version) {
  // The cut at '+' must come first: in "1.2.3+4.5" the patch would otherwise be read as "3+4.5".
  version = version.substr(0, version.find('+'));
  const std::size_t first = version.find('.');
  const std::size_t second = version.find('.', first + 1);
  return {version.substr(0, first), version.substr(first + 1, second - first - 1), version.substr(second + 1)};
}

// Unlike Digits, this lets an empty text pass; the callers' length checks refuse it.
bool LowerHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

}  // namespace

bool ValidStable(std::string_view version) {
  const std::size_t plus = version.find('+');
  if (plus != std::string_view::npos) {
    for (const std::string_view part : core::Split(version.substr(plus + 1), '.')) {
      if (!Identifier(part)) return false;
    }
    version = version.substr(0, plus);
  }
  const auto parts = core::Split(version, '.');
  // Example: "1.02.3" fails on the leading zero of "02", and "1.2" fails with only two parts.
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), Number);
}

bool ValidCommit(std::string_view commit) { return commit.size() >= 40 && commit.size() <= 64 && LowerHex(commit); }

bool ValidChecksum(std::string_view checksum) { return checksum.size() == 64 && LowerHex(checksum); }

Result<int> CompareStable(std::string_view a, std::string_view b) {
  if (!ValidStable(a) || !ValidStable(b)) return Fail(kStableRequired);
  const auto x = Numbers(a);
  const auto y = Numbers(b);
  for (int i = 0; i < 3; ++i) {
    // The first number that differs decides. Numbers has already dropped build metadata, so
    // "1.2.3+a" and "1.2.3+b" compare as 0.
    if (const int c = core::CompareDigits(x[i], y[i]); c != 0) return c;
  }
  return 0;
}

Result<std::string> ArchiveName(std::string_view version, std::string_view system, std::string_view processor) {
  const bool known_system = system == "windows" || system == "darwin" || system == "linux";
  if (!known_system || (processor != "amd64" && processor != "arm64")) {
    return Failf("unsupported platform {}/{}", system, processor);
  }
  if (!ValidStable(version)) return Fail(kInvalidStable);
  // Only windows gets ".zip". Example: "1.4.0", linux, arm64 gives
  // "deskvigil-v1.4.0-linux-arm64.tar.gz". The platform is checked before the version.
  return fmt::format("deskvigil-v{}-{}-{}{}", version, system, processor, system == "windows" ? ".zip" : ".tar.gz");
}

}  // namespace dv::update
