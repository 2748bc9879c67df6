/*
 * Tests the building of command lines that run an executable with arguments. For POSIX shells
 * every word is single-quoted; on windows the command is a PowerShell script, encoded as base64 of
 * UTF-16LE behind a fixed prefix. IsInvocation decodes that form and checks that it runs a given
 * executable with a given first argument. DecodeScript reverses the encoding, so a test can
 * compare the script text exactly.
 */
#include "adapter/commandline.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace dv::commandline {
namespace {

constexpr std::string_view kPrefix = "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand ";

// Assumes the command starts with kPrefix; each caller checks that first or builds it that way.
std::string DecodeScript(std::string_view command) {
  auto bytes = core::Base64Decode(command.substr(kPrefix.size()));
  EXPECT_TRUE(bytes);
  return core::DecodeUTF16LE(*bytes);
}

TEST(ForPlatform, WindowsScriptRoundTripsExactly) {
  const std::vector<std::string> args = {"hook", "--provider", "claude"};
  const std::string exe = "C:\\Users\\O'Brien\\\xE6\x97\xA5\\deskvigil.exe";
  const std::string command = ForPlatform("windows", exe, args);
  ASSERT_TRUE(command.starts_with(kPrefix));
  // The script forces UTF-8 console encoding, reads all of stdin and pipes it into the executable,
  // then exits with that program's exit code. Every word is single-quoted with its inner quotes
  // doubled, and the non-ASCII path bytes survive the round trip unchanged.
  EXPECT_EQ(DecodeScript(command),
            "$ErrorActionPreference='Stop'; [Console]::InputEncoding=New-Object System.Text.UTF8Encoding; "
            "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding; $OutputEncoding=New-Object "
            "System.Text.UTF8Encoding; $payload=[Console]::In.ReadToEnd(); $payload | & "
            "'C:\\Users\\O''Brien\\\xE6\x97\xA5\\deskvigil.exe' 'hook' '--provider' 'claude'; exit $LASTEXITCODE");
  // IsInvocation must match both the exact executable and the first argument.
  EXPECT_TRUE(IsInvocation(command, exe, "hook"));
  EXPECT_FALSE(IsInvocation(command, exe, "statusline"));
  EXPECT_FALSE(IsInvocation(command, "C:\\other.exe", "hook"));
}

TEST(ForPlatform, CharactersBeyondTheBasicPlaneBecomeSurrogatePairs) {
  const std::vector<std::string> args = {"statusline", "--original", "x"};
  const std::string exe = "C:\\\xF0\x9F\x98\x80\\dv.exe";
  const std::string command = ForPlatform("windows", exe, args);
  auto bytes = core::Base64Decode(command.substr(kPrefix.size()));
  const std::string needle = "\x3D\xD8\x00\xDE";  // U+1F600 as D83D DE00, little-endian
  EXPECT_NE(std::string(bytes->begin(), bytes->end()).find(needle), std::string::npos);
  EXPECT_TRUE(IsInvocation(command, exe, "statusline"));
}

TEST(ForPlatform, POSIXSingleQuotes) {
  const std::vector<std::string> args = {"hook", "--provider", "it's"};
  // Each single quote becomes '\'', that is close, escaped quote, reopen. With no arguments only
  // the quoted executable remains.
  EXPECT_EQ(ForPlatform("linux", "/home/o'b/dv", args), "'/home/o'\\''b/dv' 'hook' '--provider' 'it'\\''s'");
  EXPECT_EQ(ForPlatform("darwin", "/x", {}), "'/x'");
}

TEST(QuotePowerShell, DoublesEverySingleQuotePowerShellKnows) {
  struct Case {
    std::string value;
    std::string want;
  };
  // ASCII ' and the typographic single quotes U+2018 to U+201B are all doubled. Double quotes, $
  // and backtick are literal inside single quotes and stay as they are.
  const Case cases[] = {
      {"", "''"},
      {"plain $x `n \"q\"", "'plain $x `n \"q\"'"},
      {"O'Brien", "'O''Brien'"},
      {"O\u2019Brien", "'O\u2019\u2019Brien'"},
      {"\u2018\u201A\u201B", "'\u2018\u2018\u201A\u201A\u201B\u201B'"},
      {"\u201C\u201D", "'\u201C\u201D'"},  // typographic double quotes mean nothing here
      {"a\xE2\x80"
       "b",
       "'a\xE2\x80"
       "b'"},  // a broken sequence is copied as it is
  };
  for (const auto& c : cases) EXPECT_EQ(QuotePowerShell(c.value), c.want) << c.value;
}

TEST(IsInvocation, RefusesEverythingElse) {
  const std::vector<std::string> args = {"hook", "--provider", "codex"};
  const std::vector<std::string> alone = {"hook"};
  const std::string good = ForPlatform("windows", "C:\\dv.exe", args);
  const std::string odd_bytes =
      std::string(kPrefix) + core::Base64Encode(core::AsBytes("& 'C:\\dv.exe' 'hook' xy"));  // odd byte count
  const std::string no_trailing_space =
      std::string(kPrefix) +
      core::Base64Encode(core::EncodeUTF16LE("$payload | & 'C:\\dv.exe' 'hook'; exit $LASTEXITCODE"));
  struct Case {
    std::string command;
    bool want;
  };
  // Refused: a first argument with nothing after it, the POSIX form, an empty or non-base64
  // payload, a truncated encoding, bytes that are not valid UTF-16, a first argument followed
  // directly by a semicolon, and a different shell name in front of the same encoding.
  const Case cases[] = {
      {good, true},
      {ForPlatform("windows", "C:\\dv.exe", alone), false},  // no argument after the first
      {ForPlatform("linux", "C:\\dv.exe", args), false},
      {std::string(kPrefix), false},
      {std::string(kPrefix) + "!!!!", false},
      {good.substr(0, good.size() - 1), false},
      {odd_bytes, false},
      {no_trailing_space, false},
      {"pwsh.exe" + good.substr(14), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInvocation(c.command, "C:\\dv.exe", "hook"), c.want) << c.command;
}

}  // namespace
}  // namespace dv::commandline
