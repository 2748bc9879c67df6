/*
 * Table-driven tests of the install preflight rules: refusing a run under sudo, spotting control
 * characters, validating the home and executable paths for the service and installation commands,
 * and validating provider names. Each table row passes one input through a check and compares the
 * error text. An empty expectation means success, because Message turns a successful Result into
 * an empty string.
 */
#include "install/checks.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/text.h"

namespace dv::install {
namespace {

// Folding success into an empty string lets each table hold one string column instead of a flag
// plus a message.
std::string Message(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(CheckNotSudo, RefusesOnlyASetSudoUser) {
  struct Case {
    std::map<std::string, std::string, std::less<>> environment;
    std::string command;
    std::string want;
  };
  const Case cases[] = {
      {{}, "install", ""},
      {{{"SUDO_USER", ""}}, "install", ""},
      {{{"SUDO_UID", "1000"}, {"USER", "root"}}, "configure-service", ""},
      {{{"SUDO_USER", "alice"}}, "install", "run install as your regular user, without sudo"},
      {{{"SUDO_USER", "alice"}}, "configure-service", "run configure-service as your regular user, without sudo"},
  };
  for (const auto& c : cases) {
    // Unset names read as an empty string, so an absent SUDO_USER and an empty one reach
    // CheckNotSudo the same way. Both of those rows expect success, as do SUDO_UID and USER=root
    // without SUDO_USER.
    const EnvironmentLookup lookup = [&](std::string_view name) {
      const auto it = c.environment.find(name);
      return it == c.environment.end() ? std::string() : it->second;
    };
    EXPECT_EQ(Message(CheckNotSudo(c.command, lookup)), c.want) << c.command;
  }
}

TEST(HasControlCharacter, C0C1AndDeleteButNotOtherText) {
  struct Case {
    std::string text;
    bool want;
  };
  // The rows show that detection works on decoded characters, not single bytes: the two-byte forms
  // of U+0080 and U+009F count, while a bare 0x85 byte outside any sequence does not.
  const Case cases[] = {
      {"", false},
      {"/home/al ice/日本/deskvigil", false},
      {"\xC2\xA0", false},      // U+00A0, the first character after C1
      {"\xE2\x80\xA8", false},  // U+2028 separates lines but is no control character
      {"\x85", false},          // a lone byte that is not UTF-8
      {std::string(1, '\0'), true},
      {"a\nb", true},
      {"\t", true},
      {"\x1F", true},
      {"\x7F", true},
      {"\xC2\x80", true},     // U+0080
      {"/x/\xC2\x9F", true},  // U+009F
  };
  for (const auto& c : cases) EXPECT_EQ(HasControlCharacter(c.text), c.want) << core::Quote(c.text);
}

TEST(CheckPaths, RefuseRelativePathsAndControlCharactersNamingTheOffendingPath) {
  struct Case {
    std::string home;
    std::string executable;
    std::string service;  // CheckServicePaths' message
    std::string install;  // CheckInstallationPaths' message
  };
  const std::string kService = "service paths must be absolute and contain no control characters: ";
  const std::string kInstall = "installation paths must contain no control characters: ";
  const Case cases[] = {
      {"/home/u", "/home/u/.deskvigil/bin/deskvigil", "", ""},
      {"/home/a b", "/opt/日本/deskvigil", "", ""},
      {"home/u", "/opt/dv", kService + "\"home/u\"", "installation paths must be absolute"},
      {"/home/u", "dv", kService + "\"dv\"", "installation paths must be absolute"},
      {"", "/opt/dv", kService + "\"\"", "installation paths must be absolute"},
      {"/home/u\n", "/opt/dv", kService + "\"/home/u\\n\"", kInstall + "\"/home/u\\n\""},
      {"/home/u",
       "/opt/\x7F"
       "dv",
       kService + "\"/opt/\\x7fdv\"",
       kInstall + "\"/opt/\\x7fdv\""},
      {"/home/u", "/opt/\xC2\x85", kService + "\"/opt/\\u0085\"", kInstall + "\"/opt/\\u0085\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(CheckServicePaths(c.home, c.executable)), c.service) << c.home << " " << c.executable;
    EXPECT_EQ(Message(CheckInstallationPaths(c.home, c.executable)), c.install) << c.home << " " << c.executable;
  }
}

TEST(CheckProviders, KnownNamesInAnyCase) {
  struct Case {
    std::vector<std::string> providers;
    std::string want;
  };
  // Matching ignores case and an empty list passes, but nothing is trimmed: a trailing newline or
  // an empty name is unknown, and the reported name is quoted with escapes.
  const Case cases[] = {
      {{}, ""},
      {{"codex", "claude"}, ""},
      {{"CODEX", "Claude"}, ""},
      {{"codex", "gemini"}, "unknown provider \"gemini\""},
      {{"claude\n"}, "unknown provider \"claude\\n\""},
      {{""}, "unknown provider \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(CheckProviders(c.providers)), c.want);
}

}  // namespace
}  // namespace dv::install
