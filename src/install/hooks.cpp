/*
 * Configures agent hooks: ConfigureHooksCommand parses flags, finds the home folder and this
 * executable, and calls ConfigureProviders. That resolves the requested names, looks each selected
 * adapter's CLI up on PATH, first checks the legacy TOML configs for inline hooks, and only then
 * writes each found adapter's hook JSON through InstallJSON. InstallJSON reads the existing
 * settings, replaces or merges (MergeHooks) the "hooks" object, wraps Claude Code's status line
 * when asked, and writes via WriteProviderConfig, which protects the folder and file and skips
 * unchanged bytes. Because all TOML checks come first, a refusal there leaves every JSON settings
 * file untouched.
 */
#include "install/hooks.h"

#include <algorithm>
#include <sstream>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "adapter/adapter.h"
#include "adapter/commandline.h"
#include "cli/flags.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/lookpath.h"
#include "securestore/securestore.h"

namespace dv::install {
namespace {

using core::Json;

// The single command of a group that holds exactly one hook object, if any.
std::optional<std::string> SingleCommand(const Json& group) {
  if (!group.is_object()) return std::nullopt;
  const auto hooks = group.find("hooks");
  // A group with no hooks or several hooks yields no command, so MergeHooks never removes such a
  // group of the user's.
  if (hooks == group.end() || !hooks->is_array() || hooks->size() != 1 || !(*hooks)[0].is_object()) {
    return std::nullopt;
  }
  const auto command = (*hooks)[0].find("command");
  if (command == (*hooks)[0].end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

}  // namespace

std::string StatusLineCommand(const std::filesystem::path& executable, std::string_view original) {
  // On Windows the whole command line is built by the platform helper; elsewhere the executable
  // and the original command are each POSIX-quoted around fixed words.
  if (platform::kWindowsHost) {
    const std::vector<std::string> args = {"statusline", "--original", std::string(original)};
    return commandline::ForPlatform("windows", executable.string(), args);
  }
  return commandline::QuotePOSIX(executable.string()) + " statusline --original " + commandline::QuotePOSIX(original);
}

bool ContainsJSON(const Json& list, const Json& value) {
  if (!list.is_array()) return false;
  // Equality is by compact serialized text, so two items match only when they dump identically.
  const std::string want = core::DumpCompact(value);
  return std::any_of(list.begin(), list.end(), [&](const Json& item) { return core::DumpCompact(item) == want; });
}

void MergeHooks(Json& document, const Json& content) {
  // A missing or non-object "hooks" value is replaced by an empty object before merging.
  if (!document.contains("hooks") || !document["hooks"].is_object()) document["hooks"] = Json::object();
  Json& hooks = document["hooks"];
  for (const auto& [event, groups] : content.at("hooks").items()) {
    // An existing event entry that is not an array is dropped and started afresh.
    Json current = hooks.contains(event) && hooks[event].is_array() ? hooks[event] : Json::array();
    // First pass: for each own single-command group, drop every existing group with that same
    // single command, so an older entry for it (say with a different timeout) is replaced rather
    // than kept beside the new one.
    for (const auto& own : groups) {
      const auto command = SingleCommand(own);
      if (!command) continue;
      Json kept = Json::array();
      for (const auto& group : current) {
        if (SingleCommand(group) != command) kept.push_back(group);
      }
      current = std::move(kept);
    }
    // Second pass appends own groups not already present verbatim, so running again adds no
    // duplicates.
    for (const auto& own : groups) {
      if (!ContainsJSON(current, own)) current.push_back(own);
    }
    hooks[event] = std::move(current);
  }
}

Result<void> ConfigureClaudeStatusLine(Json& document, const std::filesystem::path& executable) {
  Json line = Json::object();
  if (document.contains("statusLine")) {
    // A statusLine that is not an object is refused rather than overwritten.
    if (!document["statusLine"].is_object()) return Fail("unsupported Claude Code statusLine configuration");
    line = document["statusLine"];
  }
  // A missing or non-string type is accepted; only a string type other than "command" is refused.
  if (const auto type = line.find("type"); type != line.end() && type->is_string() && *type != "command") {
    return Failf("unsupported Claude Code statusLine type {}", core::Quote(type->get<std::string>()));
  }
  std::string current;
  if (const auto command = line.find("command"); command != line.end() && command->is_string()) {
    current = command->get<std::string>();
  }
  // Already wrapped: the marker text or a direct invocation of this executable leaves the line
  // alone, so reruns never nest the wrapper. A first run on "my-line" writes "<exe> statusline
  // --original <quoted my-line>"; a second run finds the marker and returns.
  if (current.find(" statusline --original ") != std::string::npos ||
      commandline::IsInvocation(current, executable.string(), "statusline")) {
    return {};
  }
  // With no command present, an empty original is wrapped.
  line["type"] = "command";
  line["command"] = StatusLineCommand(executable, current);
  document["statusLine"] = std::move(line);
  return {};
}

Result<void> WriteProviderConfig(const std::filesystem::path& path, std::string_view bytes) {
  DV_TRY(securestore::Protect(path.parent_path(), true));
  // A not-exist error means a new file is written; any other lookup error stops before writing.
  auto type = platform::LinkType(path);
  if (type) {
    // An existing link or any other non-regular file is refused, which is what makes the following
    // read harmless.
    if (*type != platform::FileType::kRegular) return Fail("configuration must be a regular file");
    DV_TRY(securestore::Protect(path, false));
    // Writing the same bytes again would only add a backup of an unchanged file
    // at every run.
    if (auto current = platform::ReadWholeFile(path); current && *current == bytes) return {};
  } else if (!securestore::IsNotExist(type.error())) {
    return Fail(type.error());
  }
  return securestore::writeBytes(path, bytes);
}

Result<void> InstallJSON(const std::filesystem::path& path,
                         const Json& content,
                         std::string_view display_name,
                         std::FILE* out,
                         bool replace,
                         const std::filesystem::path& statusline_executable) {
  fmt::print(out, "准备 {} hooks 配置：{}\n", display_name, path.string());
  if (auto r = platform::CreateFolders(path.parent_path()); !r) {
    fmt::print(out, "创建配置目录失败：{}。\n", path.parent_path().string());
    return Fail(r.error());
  }
  Json document = Json::object();
  // Reading through a link is harmless; the write below refuses it.
  auto bytes = platform::ReadWholeFile(path, platform::FinalLink::kFollow);
  if (!bytes) {
    if (!securestore::IsNotExist(bytes.error())) {
      fmt::print(out, "读取配置失败：{}。\n", path.string());
      return Fail(bytes.error());
    }
    fmt::print(out, "未发现已有配置，将创建：{}。\n", path.string());
  } else {
    fmt::print(out, "发现已有配置：{}，将{} hooks。\n", path.string(), replace ? "替换" : "合并");
    auto parsed = core::ParseJSON(*bytes);
    // A document that parses to null is treated as an empty settings object.
    if (parsed && parsed->is_null()) parsed = Json::object();
    if (!parsed || !parsed->is_object()) {
      fmt::print(out, "配置解析失败：{}。\n", path.string());
      // A file that parses but is not an object gets its own error; a parse failure keeps the
      // parser's error; both are wrapped with the path.
      const Error e = parsed ? Error("json: cannot read a settings file that is not an object") : parsed.error();
      return Fail(e.Wrap(fmt::format("parse {}", path.string())));
    }
    document = std::move(*parsed);
  }
  if (replace) {
    // Replacing swaps the whole hooks object, so hooks under events the content lacks are dropped;
    // merging keeps them.
    document["hooks"] = content.at("hooks");
  } else {
    MergeHooks(document, content);
  }
  // A refused status line returns before writing, so the file stays as it was.
  if (!statusline_executable.empty()) DV_TRY(ConfigureClaudeStatusLine(document, statusline_executable));
  const std::string text = core::DumpFile(document);
  if (auto r = WriteProviderConfig(path, text); !r) {
    fmt::print(out, "写入配置失败：{}。\n", path.string());
    return Fail(r.error());
  }
  fmt::print(out, "{} hooks 配置已写入：{}\n", display_name, path.string());
  return {};
}

Result<void> ConfigureCodexTOML(const std::filesystem::path& path, bool replace, std::FILE* out) {
  const auto pass = [&] {
    fmt::print(out, "Codex 配置检查通过：未发现内联 hooks（{}）。\n", path.string());
    return Result<void>{};
  };
  auto bytes = platform::ReadWholeFile(path, platform::FinalLink::kFollow);
  if (!bytes) {
    // A missing config.toml passes the check.
    if (securestore::IsNotExist(bytes.error())) return pass();
    fmt::print(out, "读取 Codex 配置失败：{}。\n", path.string());
    return Fail(bytes.error().Wrap("inspect Codex config.toml"));
  }
  toml::table doc;
  try {
    doc = toml::parse(*bytes, path.string());
  } catch (const toml::parse_error& e) {
    return Failf("parse Codex config.toml {}: {}", path.string(), e.description());
  }
  toml::table* hooks = doc["hooks"].as_table();
  if (hooks == nullptr) return pass();
  // A hooks table holding only "state" is not counted as inline hooks.
  if (hooks->size() == 1 && hooks->contains("state")) return pass();
  if (!replace) {
    fmt::print(out, "Codex 配置检查失败：{} 已包含内联 hooks。\n", path.string());
    return Failf("Codex config.toml contains inline hooks; merge generated hooks into {} manually", path.string());
  }
  // Keys are collected first and erased afterwards, so the table is not changed while it is being
  // iterated.
  std::vector<std::string> drop;
  for (const auto& [key, value] : *hooks) {
    if (key.str() != "state") drop.emplace_back(key.str());
  }
  for (const auto& key : drop) hooks->erase(key);
  // An empty [hooks] table is removed altogether, as is one emptied by erasing.
  if (hooks->empty()) doc.erase("hooks");
  std::ostringstream encoded;
  // Written from the parsed table, so the file's layout becomes the library's encoding.
  encoded << doc << "\n";
  if (auto r = WriteProviderConfig(path, encoded.str()); !r) {
    return Fail(r.error().Wrap(fmt::format("write Codex config.toml {}", path.string())));
  }
  fmt::print(out, "已移除 Codex config.toml 内联 hooks：{}\n", path.string());
  return {};
}

void PrintProviderCheck(std::FILE* out, std::string_view display_name, const std::filesystem::path& found, bool ok) {
  if (ok) {
    fmt::print(out, "Provider 检查通过：{}（{}）。\n", display_name, found.string());
  } else {
    fmt::print(out, "Provider 未检测到：{}（PATH 中不可用）。\n", display_name);
  }
}

Result<void> ConfigureProviders(const std::filesystem::path& home,
                                const LookPathFunc& look_path,
                                const std::filesystem::path& executable,
                                std::FILE* out,
                                bool replace,
                                std::span<const std::string> providers) {
  std::vector<const adapter::Adapter*> wanted;
  for (const auto& name : providers) {
    const adapter::Adapter* a = adapter::Get(name);
    // Unknown names fail before any check line is printed or any file touched.
    if (a == nullptr) return Failf("unknown provider {}", core::Quote(name));
    wanted.push_back(a);
  }
  std::vector<const adapter::Adapter*> selected;
  // Selection follows registry order, not request order; a repeated name selects its adapter once,
  // and no names select every adapter.
  for (const adapter::Adapter* a : adapter::Registry()) {
    if (providers.empty() || std::find(wanted.begin(), wanted.end(), a) != wanted.end()) selected.push_back(a);
  }

  // Indexed in step with selected; an empty optional marks an adapter not found on PATH.
  std::vector<std::optional<std::filesystem::path>> found;
  for (const adapter::Adapter* a : selected) {
    found.push_back(look_path(a->CLIName()));
    PrintProviderCheck(out, a->DisplayName(), found.back().value_or(""), found.back().has_value());
  }
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const auto toml = selected[i]->LegacyTOMLPath(home);
    // Only adapters found on PATH with a legacy TOML path are checked.
    if (!found[i] || toml.empty()) continue;
    fmt::print(out, "检查 {} 配置：{}\n", selected[i]->DisplayName(), toml.string());
    DV_TRY(ConfigureCodexTOML(toml, replace, out));
  }
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const adapter::Adapter* a = selected[i];
    if (!found[i]) {
      fmt::print(out, "跳过 {} hooks：PATH 中未找到 {}。\n", a->DisplayName(), a->CLIName());
      continue;
    }
    // Only the "claude" adapter gets a status-line executable; the others pass an empty path,
    // which leaves any status line alone.
    const std::filesystem::path statusline = a->Name() == "claude" ? executable : std::filesystem::path();
    if (auto r = InstallJSON(a->ConfigPath(home),
                             core::FromOrdered(a->Hooks(executable.string())),
                             a->DisplayName(),
                             out,
                             replace,
                             statusline);
        !r) {
      return Fail(r.error().Wrap(fmt::format("install {} hooks", a->DisplayName())));
    }
  }
  return {};
}

int ConfigureHooksCommand(std::span<const std::string> args) {
  cli::FlagSet flags("configure-hooks");
  bool replace = false;
  std::string providers;
  flags.Bool("replace-hooks", &replace, "replace existing hooks instead of merging them");
  flags.String("providers", &providers, "comma-separated providers");
  // A returned status ends the command with that exit code.
  if (auto status = flags.ParseCommand(args, 2)) return *status;
  if (!flags.Args().empty()) {
    fmt::print(stderr, "configure-hooks: unexpected arguments\n");
    return 2;
  }
  auto home = platform::HomeDir();
  if (!home) {
    fmt::print(stderr, "{}\n", home.error().message());
    return 1;
  }
  auto executable = platform::ExecutablePath();
  if (!executable) {
    fmt::print(stderr, "cannot determine DeskVigil executable path: {}\n", executable.error().message());
    return 1;
  }
  const auto list = cli::SplitCommaList(providers);
  if (auto r = ConfigureProviders(*home, platform::LookPath, *executable, stdout, replace, list); !r) {
    // Flushed first so the progress lines on stdout appear before the error on stderr.
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  fmt::print("Hooks 配置完成。如 Codex 提示，请使用 /hooks 检查并信任新增 hooks。\n");
  return 0;
}

}  // namespace dv::install
