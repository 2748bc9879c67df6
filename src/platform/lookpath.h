// Finding programs on the executable search path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dv::platform {

// The first executable file named `name` in the directories of PATH.
std::optional<std::filesystem::path> LookPath(std::string_view name);

}  // namespace dv::platform
