/*
 * Tests how systemd unit text is built: SystemdArgument's quoting, the choice of unit folder,
 * CheckUnitCommand's refusals and the exact unit UserUnitText writes. The last test runs only
 * where systemd-analyze can verify a plain unit. It writes a unit with awkward paths and arguments
 * and has Verifier dump it in debug mode. It then splits the dumped command line with DumpWords,
 * applies ExpandAtStart's start-time expansion, and compares the result with the arguments given.
 */
#include "install/systemd_unit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/text.h"
#include "install/layout.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace dv::install {
namespace {

// An empty string stands for success, so accepted commands expect "".
std::string UnitMessage(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(SystemdArgument, EscapesWhatSystemdWouldReadOtherwise) {
  struct Case {
    std::string argument;
    std::string want;
  };
  // Every argument is wrapped in double quotes, even an empty one; % and $ are doubled and a
  // double quote or backslash takes a backslash, while ; and ' pass as they are. For ${HOME}x$$
  // each of the three $ is doubled, giving $${HOME}x$$$$ inside the quotes.
  const Case cases[] = {
      {"", R"("")"},
      {"daemon", R"("daemon")"},
      {"/home/a b/.deskvigil/config.json", R"("/home/a b/.deskvigil/config.json")"},
      {"50%h", R"("50%%h")"},
      {"$HOME", R"("$$HOME")"},
      {"${HOME}x$$", R"("$${HOME}x$$$$")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b\)", R"("a\\b\\")"},
      {R"(\;)", R"("\\;")"},
      {";", R"(";")"},
      {"'q'", R"("'q'")"},
      {"日本", R"("日本")"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdArgument(c.argument), c.want) << c.argument;
}

TEST(UserUnitFolder, AbsoluteXDGConfigHomeElseDotConfig) {
  struct Case {
    std::string xdg;
    std::string want;
  };
  // XDG_CONFIG_HOME is used only when absolute, with a trailing slash dropped; empty, relative and
  // ~-prefixed values fall back to the home's .config.
  const Case cases[] = {
      {"", "/home/u/.config/systemd/user"},
      {"/srv/cfg", "/srv/cfg/systemd/user"},
      {"/srv/cfg/", "/srv/cfg/systemd/user"},
      {"cfg", "/home/u/.config/systemd/user"},
      {"~/cfg", "/home/u/.config/systemd/user"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserUnitFolder("/home/u", c.xdg), c.want) << c.xdg;
}

TEST(CheckUnitCommand, RefusesWhatSystemdRefusesOrDrops) {
  struct Case {
    std::string executable;
    std::vector<std::string> arguments;
    std::string want;
  };
  // Arguments may hold %, $, quotes, backslashes and non-ASCII text, since SystemdArgument escapes
  // them; only the executable's path is refused for a quote or backslash.
  const std::vector<std::string> fine = {"daemon", "-config", "/home/a b/%h/$HOME/\"q\"\\/日本"};
  // DEL and U+0085 count as control characters as well as tab and newline, and bytes that are not
  // valid UTF-8 are refused in the path or in any argument, each refused value shown escaped.
  const Case cases[] = {
      {"/home/a b/%h/$HOME ${X}/日本;/deskvigil", fine, ""},
      {"deskvigil", fine, "service executable must be an absolute path: \"deskvigil\""},
      {"/home/o\"b/deskvigil",
       fine,
       "systemd cannot start a program whose path holds a quote or a backslash: \"/home/o\\\"b/deskvigil\""},
      {"/home/o'b/deskvigil",
       fine,
       "systemd cannot start a program whose path holds a quote or a backslash: \"/home/o'b/deskvigil\""},
      {"/home/o\\b/deskvigil",
       fine,
       "systemd cannot start a program whose path holds a quote or a backslash: \"/home/o\\\\b/deskvigil\""},
      {"/home/a\nb/deskvigil", fine, "service command must contain no control characters: \"/home/a\\nb/deskvigil\""},
      {"/opt/deskvigil", {"daemon", "a\tb"}, "service command must contain no control characters: \"a\\tb\""},
      {"/opt/deskvigil", {"\x7F"}, "service command must contain no control characters: \"\\x7f\""},
      {"/opt/deskvigil", {"\xC2\x85"}, "service command must contain no control characters: \"\\u0085\""},
      {"/opt/\xFF/deskvigil", {}, "systemd reads only UTF-8 unit files: \"/opt/\\xff/deskvigil\""},
      {"/opt/deskvigil", {"ok", "a\xE2\x82"}, "systemd reads only UTF-8 unit files: \"a\\xe2\\x82\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnitMessage(CheckUnitCommand(c.executable, c.arguments)), c.want) << c.executable;
}

TEST(UserUnitText, StartsTheDaemonAndRestartsItOnFailure) {
  // The trailing % shows every path in ExecStart doubled to %%, and the space stays inside one
  // quoted word.
  const std::filesystem::path home = "/home/a b%";
  EXPECT_EQ(UserUnitText(InstalledPath(home), DaemonArguments(ConfigPath(home), LogPath(home))),
            "[Unit]\n"
            "Description=DeskVigil daemon\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=exec\n"
            "ExecStart=\"/home/a b%%/.deskvigil/bin/deskvigil\" \"daemon\" \"-config\" "
            "\"/home/a b%%/.deskvigil/config.json\" \"-log-file\" \"/home/a b%%/.deskvigil/logs/daemon.log\"\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "TimeoutStopSec=20\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// The words of systemd's "Command Line:" dump: blanks separate them; double quotes
// group, and inside them a backslash escapes the next character.
std::vector<std::string> DumpWords(std::string_view line) {
  // For the line "a b" c\"d this yields the words a b and c"d: the quote marks themselves are
  // dropped and a backslash passes the next character through.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || line[i] != ' ')) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else {
        word.push_back(line[i]);
      }
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// What systemd does to the arguments when it starts the command, with no
// variables set: a word that is $NAME alone is dropped, ${NAME} becomes empty,
// $$ becomes $.
std::vector<std::string> ExpandAtStart(const std::vector<std::string>& words) {
  // The dump still shows $$ for each literal $, so $$HOME comes back as $HOME while a bare $HOME
  // word vanishes, and a$$b$ gives a$b$ because the final $ has nothing after it.
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (w.size() > 1 && w[0] == '$' && w[1] != '{' && w[1] != '$') continue;
    std::string e;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '$' && i + 1 < w.size() && w[i + 1] == '$') {
        e.push_back('$');
        ++i;
      } else if (w[i] == '$' && i + 1 < w.size() && w[i + 1] == '{' && w.find('}', i) != std::string::npos) {
        i = w.find('}', i);
      } else {
        e.push_back(w[i]);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Runs `systemd-analyze --user verify` on one unit file, offline: a private
// runtime and configuration folder, no generators of either kind, no manual pages.
class Verifier {
 public:
  // The runtime folder is made 0700, the mode expected of XDG_RUNTIME_DIR.
  Verifier() {
    for (const char* name : {"runtime", "config", "data", "generators"}) {
      std::filesystem::create_directories(dir_ / name);
    }
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  }

  testing::CommandResult Verify(const std::filesystem::path& unit, bool debug) const {
    const char* path = std::getenv("PATH");
    // env -i clears the inherited environment, so only PATH and the private folders listed here
    // reach systemd-analyze.
    std::vector<std::string> argv = {"env",
                                     "-i",
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                     "HOME=" + dir_.path().string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                     "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                     "SYSTEMD_ENVIRONMENT_GENERATOR_PATH=" + (dir_ / "generators").string()};
    // Debug logging is what makes the output include the unit's "Command Line:" dump that the last
    // test parses.
    if (debug) argv.push_back("SYSTEMD_LOG_LEVEL=debug");
    for (const char* a : {"systemd-analyze", "--user", "verify", "--man=no", "--generators=no"}) argv.push_back(a);
    argv.push_back(unit.string());
    return testing::Run(argv, std::chrono::seconds(5));
  }

 private:
  testing::TempDir dir_;
};

// An empty sh script with mode 0700, so the path ExecStart names exists and can be run.
void PutExecutable(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  testing::Put(path, "#!/bin/sh\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(UserUnitText, SystemdReadsBackTheCommandWeMeant) {
  if (testing::Run({"systemd-analyze", "--version"}, std::chrono::seconds(5)).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const Verifier verifier;
  const testing::TempDir dir;
  {
    const std::filesystem::path plain = dir / "plain" / "deskvigil";
    PutExecutable(plain);
    testing::Put(dir / "plain" / "deskvigil.service", UserUnitText(plain, std::vector<std::string>{"daemon"}));
    const auto r = verifier.Verify(dir / "plain" / "deskvigil.service", false);
    // A plain unit that cannot be verified means the host cannot run this check, so the test is
    // skipped rather than failed.
    if (r.status != 0) GTEST_SKIP() << "systemd-analyze cannot load a plain unit here: " << r.output;
  }

  // ${...} in the program's path is left out: systemd keeps the path it starts,
  // but expands variables in the argv[0] it passes (the daemon finds itself
  // through /proc/self/exe).
  const std::filesystem::path executable = dir / "bin dir 50%h $HOME 日本;" / "deskvigil";
  // The executable path holds %, $, spaces, non-ASCII text and ; but no quote or backslash, so
  // CheckUnitCommand accepts it.
  PutExecutable(executable);
  const std::vector<std::string> arguments = {"daemon",
                                              "-config",
                                              "/home/a b/c\"d\\e 50%h%%",
                                              "-log-file",
                                              "$HOME",
                                              "${HOME}",
                                              "a$$b$",
                                              "",
                                              "日本",
                                              ";",
                                              "\\;",
                                              "'q'",
                                              "-x"};
  ASSERT_TRUE(CheckUnitCommand(executable, arguments));
  const std::filesystem::path unit = dir / "deskvigil.service";
  testing::Put(unit, UserUnitText(executable, arguments));

  const auto quiet = verifier.Verify(unit, false);
  EXPECT_EQ(quiet.status, 0) << quiet.output;
  // The unit's name appearing in the output at all counts as a warning about it.
  EXPECT_EQ(quiet.output.find("deskvigil.service"), std::string::npos) << "no warning: " << quiet.output;

  const auto dump = verifier.Verify(unit, true);
  constexpr std::string_view kCommandLine = "Command Line: ";
  const std::size_t at = dump.output.find(kCommandLine);
  ASSERT_NE(at, std::string::npos) << "systemd-analyze dumped no command line:\n" << dump.output;
  const std::size_t begin = at + kCommandLine.size();
  // The words run from just after "Command Line: " to the end of that line; with no newline after
  // it, substr takes the rest of the output.
  const std::vector<std::string> words = DumpWords(dump.output.substr(begin, dump.output.find('\n', begin) - begin));
  ASSERT_FALSE(words.empty());
  // The program's path comes back unexpanded, while the other words go through ExpandAtStart
  // before matching the arguments, including the empty one and \;.
  EXPECT_EQ(words[0], executable.string());
  EXPECT_EQ(ExpandAtStart({words.begin() + 1, words.end()}), arguments);
}

}  // namespace
}  // namespace dv::install
