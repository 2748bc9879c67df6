// The files of the web folder, built into the program.
#pragma once

#include <optional>
#include <string_view>

namespace dv::httpapi {

struct EmbeddedFile {
  std::string_view name;  // relative to the web folder: "images/codex.svg"
  std::string_view content;
};

std::optional<std::string_view> Embedded(std::string_view name);

}  // namespace dv::httpapi
