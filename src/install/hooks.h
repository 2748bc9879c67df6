// Agent hook configuration: writes the program's hook entries into each agent's
// own settings file without losing what the user has there, wraps Claude Code's
// status-line command, and checks that Codex's config.toml holds no inline hooks
// beside them. Progress lines go to `out` in Chinese, one line each; errors are
// returned.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace dv::install {

using LookPathFunc = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

Result<void> ConfigureProviders(const std::filesystem::path& home,
                                const LookPathFunc& look_path,
                                const std::filesystem::path& executable,
                                std::FILE* out,
                                bool replace,
                                std::span<const std::string> providers);

// `statusline_executable`: wrap Claude Code's status line for it; empty: leave it.
Result<void> InstallJSON(const std::filesystem::path& path,
                         const core::Json& content,
                         std::string_view display_name,
                         std::FILE* out,
                         bool replace,
                         const std::filesystem::path& statusline_executable);
void MergeHooks(core::Json& document, const core::Json& content);
bool ContainsJSON(const core::Json& list, const core::Json& value);
Result<void> WriteProviderConfig(const std::filesystem::path& path, std::string_view bytes);
Result<void> ConfigureCodexTOML(const std::filesystem::path& path, bool replace, std::FILE* out);
Result<void> ConfigureClaudeStatusLine(core::Json& document, const std::filesystem::path& executable);
void PrintProviderCheck(std::FILE* out, std::string_view display_name, const std::filesystem::path& found, bool ok);

// The status-line command that runs `executable statusline --original <original>`
// on this host.
std::string StatusLineCommand(const std::filesystem::path& executable, std::string_view original);

// The configure-hooks subcommand; returns the exit status.
int ConfigureHooksCommand(std::span<const std::string> args);

}  // namespace dv::install
