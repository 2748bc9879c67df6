#include "update/release.h"

#include <array>
#include <regex>

namespace dv::update {

bool ValidStable(std::string_view version) {
  static const std::regex kStable(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  return std::regex_match(version.begin(), version.end(), kStable);
}

}  // namespace dv::update

namespace dv::update {

bool ValidCommit(std::string_view commit) {
  return commit.size() >= 40 && commit.size() <= 64 && commit.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool ValidChecksum(std::string_view checksum) {
  return checksum.size() == 64 && checksum.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace dv::update

#include "core/text.h"

namespace dv::update {

Result<int> CompareStable(std::string_view a, std::string_view b) {
  if (!ValidStable(a) || !ValidStable(b)) return Fail(kStableRequired);
  auto numbers = [](std::string_view v) {
    v = v.substr(0, v.find('+'));
    const std::size_t first = v.find('.');
    const std::size_t second = v.find('.', first + 1);
    return std::array<std::string_view, 3>{
        v.substr(0, first), v.substr(first + 1, second - first - 1), v.substr(second + 1)};
  };
  const auto x = numbers(a);
  const auto y = numbers(b);
  for (int i = 0; i < 3; ++i) {
    if (const int c = core::CompareDigits(x[i], y[i]); c != 0) return c;
  }
  return 0;
}

}  // namespace dv::update
