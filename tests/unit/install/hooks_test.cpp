/*
 * Tests for writing the program's hooks into provider configuration: merging hook groups into a
 * JSON document, wrapping the statusLine command, reading and writing settings files with backups
 * and permissions, checking a TOML file for inline hooks, and choosing which providers to
 * configure. The merge tests work on in-memory Json built by Content. FilesTest runs the file
 * functions inside a temporary home and captures their printed lines. An own hook group is
 * recognized by its command, which Own builds from kExe and the provider name.
 */
#include "install/hooks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "adapter/adapter.h"
#include "support/captured_output.h"
#include "support/deep_json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dv::install {
namespace {

using core::Json;
using dv::testing::Put;
using dv::testing::Slurp;
using dv::testing::TempDir;

const std::filesystem::path kExe = "/opt/dv/deskvigil";

// The expected hook document for a provider is the adapter's hook set for kExe, passed through
// FromOrdered so that it compares directly with the Json the merge functions edit.
Json Content(std::string_view provider) { return core::FromOrdered(adapter::Get(provider)->Hooks(kExe.string())); }
std::string Own(std::string_view provider) { return "'/opt/dv/deskvigil' hook --provider " + std::string(provider); }

using Output = dv::testing::CapturedOutput;

TEST(MergeHooks, KeepsOtherToolsAndReplacesOwnGroupsInPlace) {
  const Json foreign = {{"hooks", {{{"type", "command"}, {"command", "other-tool notify"}}}}};
  const Json two = {
      {"hooks", {{{"type", "command"}, {"command", Own("claude")}}, {{"type", "command"}, {"command", "x"}}}}};
  const Json stale = {{"hooks", {{{"type", "command"}, {"command", Own("claude")}, {"timeout", 9}}}}};
  // The Stop list mixes a foreign group, a stale single-hook own group, a two-hook group that
  // includes an own command, and a non-object entry. SessionStart holds a string where a list is
  // expected.
  Json doc = {
      {"model", "opus"},
      {"hooks", {{"Stop", {foreign, stale, two, 42}}, {"PreCompact", {foreign}}, {"SessionStart", "not a list"}}}};
  MergeHooks(doc, Content("claude"));

  const Json& stop = doc["hooks"]["Stop"];
  // Four entries result: the stale own group at index 1 is dropped, the rest keep their relative
  // order, and the generated group is appended, so the replaced group ends up last.
  ASSERT_EQ(stop.size(), 4u);
  EXPECT_EQ(stop[0], foreign);
  EXPECT_EQ(stop[1], two) << "a group with several hooks is kept";
  EXPECT_EQ(stop[2], 42);
  EXPECT_EQ(stop[3], Content("claude")["hooks"]["Stop"][0]) << "the stale own group is replaced at the end";
  EXPECT_EQ(doc["hooks"]["PreCompact"], Json::array({foreign})) << "events the program does not use stay";
  EXPECT_EQ(doc["hooks"]["SessionStart"], Content("claude")["hooks"]["SessionStart"]);
  EXPECT_EQ(doc["model"], "opus");

  // After the first merge the own group is already current, so merging the same content again must
  // leave the document equal.
  Json again = doc;
  MergeHooks(again, Content("claude"));
  EXPECT_EQ(again, doc) << "a second run changes nothing";
}

TEST(MergeHooks, NonObjectHooksBecomeTheProgramsOwn) {
  // A hooks value that is not an object (string, null or array) is replaced wholesale by the
  // generated hooks object, not merged.
  for (const Json& hooks : {Json("text"), Json(nullptr), Json::array({1})}) {
    Json doc = {{"hooks", hooks}};
    MergeHooks(doc, Content("codex"));
    EXPECT_EQ(doc["hooks"], Content("codex")["hooks"]) << hooks.dump();
  }
  // ContainsJSON ignores object key order, yet 2.5 does not match 2, so numbers are compared by
  // value, not truncated.
  EXPECT_TRUE(ContainsJSON(Json::array({Json{{"b", 1}, {"a", 2}}}), Json{{"a", 2}, {"b", 1}}));
  EXPECT_FALSE(ContainsJSON(Json::array({Json{{"a", 2.5}}}), Json{{"a", 2}}));
}

TEST(StatusLine, WrapsOnceAndRefusesOtherForms) {
  Json doc = {{"statusLine", {{"type", "command"}, {"command", "starship prompt"}, {"padding", 1}}}};
  // Wrapping keeps the rest of the object, here padding, and replaces only command with a
  // statusline call that passes the earlier command single-quoted after --original. A second call
  // recognizes its own wrapper and does not nest it.
  ASSERT_TRUE(ConfigureClaudeStatusLine(doc, kExe));
  EXPECT_EQ(doc["statusLine"]["command"], "'/opt/dv/deskvigil' statusline --original 'starship prompt'");
  EXPECT_EQ(doc["statusLine"]["padding"], 1);
  const Json wrapped = doc;
  ASSERT_TRUE(ConfigureClaudeStatusLine(doc, kExe));
  EXPECT_EQ(doc, wrapped) << "already wrapped";

  Json none = Json::object();
  ASSERT_TRUE(ConfigureClaudeStatusLine(none, kExe));
  EXPECT_EQ(none["statusLine"],
            (Json{{"command", "'/opt/dv/deskvigil' statusline --original ''"}, {"type", "command"}}));

  struct Case {
    Json doc;
    std::string message;
  };
  // Only an object of type command can be wrapped: a bare string or null gets the generic refusal,
  // and any other type is named in the message.
  const Case cases[] = {
      {{{"statusLine", "echo hi"}}, "unsupported Claude Code statusLine configuration"},
      {{{"statusLine", nullptr}}, "unsupported Claude Code statusLine configuration"},
      {{{"statusLine", {{"type", "static"}}}}, R"(unsupported Claude Code statusLine type "static")"},
  };
  // Each case is copied because the function takes a mutable document and the table is const.
  for (auto c : cases) {
    auto r = ConfigureClaudeStatusLine(c.doc, kExe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

class FilesTest : public ::testing::Test {
 protected:
  // CODEX_HOME is cleared so that codex files resolve under the temporary home unless a test sets
  // the variable itself.
  FilesTest() { env.Unset("CODEX_HOME"); }
  dv::testing::ScopedEnv env;
  TempDir home;
  Output out;
  std::filesystem::path settings() { return home / ".claude" / "settings.json"; }
};

TEST_F(FilesTest, InstallCreatesMergesAndReplaces) {
  // The first install creates both the file and its folder: the file gets mode 0600, the folder
  // 0700, and the content is two-space indented JSON ending in a newline.
  ASSERT_TRUE(InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, kExe));
  const auto perms = std::filesystem::status(settings()).permissions() & std::filesystem::perms::all;
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(settings().parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const std::string first = Slurp(settings());
  EXPECT_TRUE(first.ends_with("}\n"));
  EXPECT_NE(first.find("\n  \"hooks\": {"), std::string::npos) << "two-space indentation";

  // A user document with its own Stop hook, an unrelated Custom event and a top-level theme.
  Put(settings(),
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"user stop"}]}],)"
      R"("Custom":[{"hooks":[{"type":"command","command":"user custom"}]}]},"theme":"dark"})");
  ASSERT_TRUE(InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, {}));
  Json merged = Json::parse(Slurp(settings()));
  // Merge mode adds the generated Stop group beside the user's, keeps Custom, and leaves keys
  // outside hooks alone.
  EXPECT_EQ(merged["hooks"]["Stop"].size(), 2u);
  EXPECT_TRUE(merged["hooks"].contains("Custom"));
  EXPECT_EQ(merged["theme"], "dark");

  // Replace mode (the true argument) rebuilds hooks from the generated content only, so the user's
  // Stop group and Custom go while theme survives.
  ASSERT_TRUE(InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), true, {}));
  Json replaced = Json::parse(Slurp(settings()));
  EXPECT_FALSE(replaced["hooks"].contains("Custom")) << "replace mode drops unconfigured events";
  EXPECT_EQ(replaced["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(replaced["theme"], "dark");

  // The creation has nothing to back up; the merge and the replace each leave one .bak file beside
  // the settings file.
  std::size_t backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(settings().parent_path())) {
    if (entry.path().extension() == ".bak") ++backups;
  }
  EXPECT_EQ(backups, 2u) << "one backup for each of the two overwrites";

  const std::string text = out.text();
  EXPECT_NE(text.find("未发现已有配置，将创建：" + settings().string() + "。\n"), std::string::npos) << text;
  EXPECT_NE(text.find("将合并 hooks。\n"), std::string::npos);
  EXPECT_NE(text.find("将替换 hooks。\n"), std::string::npos);
  EXPECT_NE(text.find("Claude Code hooks 配置已写入：" + settings().string() + "\n"), std::string::npos);
}

TEST_F(FilesTest, RefusalsLeaveTheFileAlone) {
  std::filesystem::create_directories(settings().parent_path());
  // A top-level array is valid JSON but not an object. It is refused as a parse error prefixed
  // with the path, and the failure is also printed.
  Put(settings(), "[1,2]");
  auto bad = InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse " + settings().string() + ": ")) << bad.error().message();
  EXPECT_NE(out.text().find("配置解析失败：" + settings().string() + "。\n"), std::string::npos);

  // With an executable given, a statusLine of an unwrappable type fails the whole install, and the
  // file keeps its exact bytes.
  Put(settings(), R"({"statusLine":{"type":"static"}})");
  EXPECT_FALSE(InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, kExe));
  EXPECT_EQ(Slurp(settings()), R"({"statusLine":{"type":"static"}})");

  Put(settings(), "null");
  EXPECT_TRUE(InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, {}));

  // Arrays and objects nested 100000 deep under env are both refused with the parser's nesting
  // error, and the file stays byte for byte as written.
  for (const bool objects : {false, true}) {
    const std::string deep = R"({"env":)" + dv::testing::Nested(100000, objects) + "}";
    Put(settings(), deep);
    auto refused = InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("parse " + settings().string() + ": json: nesting deeper"))
        << refused.error().message();
    EXPECT_EQ(Slurp(settings()), deep);
  }

  std::filesystem::remove(settings());
  // WriteProviderConfig checks the path itself: a link, even one to an existing file, and a
  // directory are both refused as not regular.
  std::filesystem::create_symlink("/etc/hostname", settings());
  EXPECT_EQ(WriteProviderConfig(settings(), "{}").error().message(), "configuration must be a regular file");
  std::filesystem::remove(settings());
  std::filesystem::create_directory(settings());
  EXPECT_EQ(WriteProviderConfig(settings(), "{}").error().message(), "configuration must be a regular file");
}

TEST_F(FilesTest, ALinkIsReadButNeverWritten) {
  std::filesystem::create_directories(settings().parent_path());
  const auto target = home / "real-settings.json";
  Put(target, R"({"theme":"dark"})");
  std::filesystem::create_symlink(target, settings());
  // Reading follows the link, so the merge is announced, but the write is refused. The printed
  // lines place the failure at writing, not reading, and neither the link nor its target changes.
  auto r = InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration must be a regular file");
  const std::string text = out.text();
  EXPECT_NE(text.find("发现已有配置：" + settings().string() + "，将合并 hooks。\n"), std::string::npos) << text;
  EXPECT_NE(text.find("写入配置失败：" + settings().string() + "。\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("读取配置失败"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_EQ(std::filesystem::read_symlink(settings()), target);
  EXPECT_EQ(Slurp(target), R"({"theme":"dark"})");

  // A link to something that is not a file is refused, without waiting on it.
  const auto fifo = home / "pipe";
  // Opening a FIFO for reading blocks while it has no writer, and /dev/zero never ends. The reader
  // must therefore check the target's type before it reads.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& other : {fifo, std::filesystem::path("/dev/zero")}) {
    std::filesystem::remove(settings());
    std::filesystem::create_symlink(other, settings());
    auto refused = InstallJSON(settings(), Content("claude"), "Claude Code", out.get(), false, {});
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().message(), "read " + settings().string() + ": not a regular file");
  }
}

TEST_F(FilesTest, CodexTOML) {
  const auto path = home / ".codex" / "config.toml";
  std::filesystem::create_directories(path.parent_path());
  struct Case {
    std::string toml;
    bool replace;
    bool ok;
    std::string after;  // empty: unchanged
  };
  // Without replace the TOML is only checked, never rewritten: plain keys and a [hooks.state]
  // table pass, while a [hooks] table of its own is refused even when empty. With replace, the
  // inline [hooks] entries are removed while [hooks.state] and other keys stay, and an empty
  // [hooks] table disappears altogether.
  const Case cases[] = {
      {"model = \"o3\"\n", false, true, ""},
      {"[hooks.state]\nseen = true\n", false, true, ""},
      {"[hooks]\n", false, false, ""},
      {"[hooks]\nStop = \"x\"\n", false, false, ""},
      {"model = \"o3\"\n[hooks]\nStop = \"x\"\n[hooks.state]\nseen = true\n", true, true, "state"},
      {"model = \"o3\"\n[hooks]\n", true, true, "nohooks"},
  };
  for (const auto& c : cases) {
    Put(path, c.toml);
    auto r = ConfigureCodexTOML(path, c.replace, out.get());
    EXPECT_EQ(r.has_value(), c.ok) << c.toml;
    const std::string now = Slurp(path);
    if (c.after.empty()) {
      EXPECT_EQ(now, c.toml);
    } else if (c.after == "state") {
      EXPECT_EQ(now.find("Stop"), std::string::npos) << now;
      EXPECT_NE(now.find("seen = true"), std::string::npos) << now;
    } else {
      EXPECT_EQ(now.find("hooks"), std::string::npos) << now;
      // The rewrite may write model with single quotes, so either quoting passes: if the
      // single-quoted form is absent, the double-quoted one must be found.
      EXPECT_NE(now.find("model = 'o3'") == std::string::npos ? now.find("model = \"o3\"") : 0, std::string::npos)
          << now;
    }
  }
  // A missing config.toml counts as having no inline hooks.
  auto merged = ConfigureCodexTOML(path.parent_path() / "missing.toml", false, out.get());
  EXPECT_TRUE(merged);
  Put(path, "[hooks]\nStop = 1\n");
  EXPECT_EQ(ConfigureCodexTOML(path, false, out.get()).error().message(),
            "Codex config.toml contains inline hooks; merge generated hooks into " + path.string() + " manually");
  // Too-deep nesting and plain syntax errors both come back as a parse error with the same prefix.
  Put(path, "a = " + dv::testing::Nested(100000, false));
  EXPECT_TRUE(ConfigureCodexTOML(path, false, out.get()).error().message().starts_with("parse Codex config.toml "));
  Put(path, "not = = toml");
  EXPECT_TRUE(ConfigureCodexTOML(path, false, out.get()).error().message().starts_with("parse Codex config.toml "));
}

TEST_F(FilesTest, ConfigureProvidersSelectsDetectsAndSkips) {
  auto only_claude = [](std::string_view name) -> std::optional<std::filesystem::path> {
    if (name == "claude") return std::filesystem::path("/usr/bin/claude");
    return std::nullopt;
  };
  // With no explicit list, each known provider is probed through the lookup. The printed lines
  // show codex reported as undetected and skipped before claude is checked and prepared, and no
  // .codex folder is made.
  ASSERT_TRUE(ConfigureProviders(home.path(), only_claude, kExe, out.get(), false, {}));
  const std::string text = out.text();
  EXPECT_TRUE(
      text.starts_with("Provider 未检测到：Codex（PATH 中不可用）。\n"
                       "Provider 检查通过：Claude Code（/usr/bin/claude）。\n"
                       "跳过 Codex hooks：PATH 中未找到 codex。\n"
                       "准备 Claude Code hooks 配置："))
      << text;
  EXPECT_FALSE(std::filesystem::exists(home / ".codex"));

  Output quiet;
  const std::vector<std::string> unknown = {"codex", "gemini"};
  // An unknown name fails the call before any probing, even when it is listed next to a valid one.
  auto r = ConfigureProviders(home.path(), only_claude, kExe, quiet.get(), false, unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(unknown provider "gemini")");
  EXPECT_EQ(quiet.text(), "") << "nothing printed before the names are checked";

  Output both;
  auto everything = [](std::string_view name) {
    return std::optional<std::filesystem::path>("/bin/" + std::string(name));
  };
  // An explicit list limits the run to the named providers, and names that differ only in case
  // count once. The codex hooks.json carries a commandWindows field besides command.
  const std::vector<std::string> names = {"CODEX", "codex"};
  ASSERT_TRUE(ConfigureProviders(home.path(), everything, kExe, both.get(), false, names));
  EXPECT_EQ(both.text().find("Claude Code"), std::string::npos) << "only Codex, once";
  Json hooks = Json::parse(Slurp(home / ".codex" / "hooks.json"));
  EXPECT_EQ(hooks["hooks"]["PreToolUse"][0]["hooks"][0]["command"], Own("codex"));
  EXPECT_TRUE(hooks["hooks"]["PreToolUse"][0]["hooks"][0].contains("commandWindows"));
}

TEST_F(FilesTest, CodexFilesFollowCodexHome) {
  const auto everything = [](std::string_view name) {
    return std::optional<std::filesystem::path>("/bin/" + std::string(name));
  };
  const std::vector<std::string> codex = {"codex"};
  TempDir elsewhere;
  struct Case {
    std::string codex_home;
    std::filesystem::path folder;
  };
  // An empty CODEX_HOME falls back to home/.codex; a set one is used directly as the codex folder,
  // with no .codex appended.
  const Case cases[] = {
      {"", home / ".codex"},
      {elsewhere.path().string(), elsewhere.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codex_home);
    env.Set("CODEX_HOME", c.codex_home);
    std::filesystem::create_directories(c.folder);
    const auto toml = c.folder / "config.toml";

    // The check reads the config.toml Codex reads: inline hooks there stop the run.
    Put(toml, "[hooks]\nStop = \"x\"\n");
    Output refused;
    auto r = ConfigureProviders(home.path(), everything, kExe, refused.get(), false, codex);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Codex config.toml contains inline hooks; merge generated hooks into " + toml.string() + " manually");
    EXPECT_FALSE(std::filesystem::exists(c.folder / "hooks.json"));

    Put(toml, "model = \"o3\"\n");
    Output written;
    ASSERT_TRUE(ConfigureProviders(home.path(), everything, kExe, written.get(), false, codex));
    EXPECT_NE(written.text().find("Codex 配置检查通过：未发现内联 hooks（" + toml.string() + "）。"), std::string::npos)
        << written.text();
    Json hooks = Json::parse(Slurp(c.folder / "hooks.json"));
    EXPECT_EQ(hooks["hooks"]["Stop"][0]["hooks"][0]["command"], Own("codex"));
    // Both files are removed so the next case starts from an empty folder; home/.codex itself
    // stays, because the first case created it.
    std::filesystem::remove(c.folder / "hooks.json");
    std::filesystem::remove(toml);
  }
  // Only the first case could write under the home, and its files were removed, so an empty
  // home/.codex shows that the second case wrote nothing there.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / ".codex"));
  EXPECT_TRUE(std::filesystem::is_empty(home / ".codex")) << "with CODEX_HOME set nothing is written in the home";
}

}  // namespace
}  // namespace dv::install
