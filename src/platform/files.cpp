#include <fmt/core.h>

#include "platform/files.h"

namespace dv::platform {

std::string OwnerOnlySDDL(std::string_view user_sid, bool folder) {
  // "P" stops inheritance from the parent; the inheritance flags on each entry
  // pass the same two grants down to everything created inside a folder.
  const std::string_view flags = folder ? "OICI" : "";
  return fmt::format("D:P(A;{0};FA;;;{1})(A;{0};FA;;;SY)", flags, user_sid);
}

}  // namespace dv::platform
