/*
 * Builds the command that an agent runs for a hook, and recognises that command again later. On
 * POSIX the executable and each argument become single-quoted words. On Windows a PowerShell
 * script pipes standard input to the quoted program, and the script is carried as Base64 of its
 * UTF-16LE text after a fixed prefix. IsInvocation reverses only the Windows encoding and searches
 * the script for the call.
 */
#include "adapter/commandline.h"

#include "core/text.h"

namespace dv::commandline {
namespace {

constexpr std::string_view kPowerShellPrefix = "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand ";

constexpr std::string_view kScriptHead =
    "$ErrorActionPreference='Stop'; [Console]::InputEncoding=New-Object System.Text.UTF8Encoding; "
    "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding; $OutputEncoding=New-Object "
    "System.Text.UTF8Encoding; $payload=[Console]::In.ReadToEnd(); $payload | & ";

}  // namespace

std::string QuotePOSIX(std::string_view value) {
  // For example, it's becomes 'it'\''s': the quote is closed, an escaped quote follows, and the
  // quote reopens.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string ForPlatform(std::string_view platform,
                        std::string_view executable,
                        std::span<const std::string> arguments) {
  if (platform == "windows") {
    std::string script(kScriptHead);
    script += QuotePowerShell(executable);
    for (const auto& argument : arguments) {
      script.push_back(' ');
      script += QuotePowerShell(argument);
    }
    script += "; exit $LASTEXITCODE";
    // PowerShell's -EncodedCommand takes Base64 of UTF-16LE text, which is why the script is
    // encoded twice.
    return std::string(kPowerShellPrefix) + core::Base64Encode(core::EncodeUTF16LE(script));
  }
  std::string command = QuotePOSIX(executable);
  for (const auto& argument : arguments) {
    command.push_back(' ');
    command += QuotePOSIX(argument);
  }
  return command;
}

bool IsInvocation(std::string_view command, std::string_view executable, std::string_view first_argument) {
  if (command.size() <= 65 || !command.starts_with(kPowerShellPrefix)) return false;
  const auto bytes = core::Base64Decode(command.substr(kPowerShellPrefix.size()));
  // UTF-16LE text always has an even byte count, so bad Base64 or an odd length cannot be a
  // command built here.
  if (!bytes || bytes->size() % 2 != 0) return false;
  const std::string script = core::DecodeUTF16LE(*bytes);
  // The trailing space requires another word after first_argument, as in the forms ForPlatform
  // builds, where the provider arguments follow.
  const std::string needle = "& " + QuotePowerShell(executable) + " " + QuotePowerShell(first_argument) + " ";
  return script.find(needle) != std::string::npos;
}

}  // namespace dv::commandline
