#include "update/release.h"

#include <regex>

namespace dv::update {

bool ValidStable(std::string_view version) {
  static const std::regex kStable(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  return std::regex_match(version.begin(), version.end(), kStable);
}

}  // namespace dv::update
