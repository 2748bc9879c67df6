#include "core/windows_text.h"

#include "core/text.h"

namespace dv::core {

std::string QuotePowerShell(std::string_view value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size();) {
    const core::DecodedRune r = core::DecodeRune(value, i);
    // PowerShell ends a single-quoted string on the typographic single quotes
    // too (a user named O’Brien), and reads each of them doubled as one.
    const bool quote = r.valid && (r.rune == U'\'' || (r.rune >= 0x2018 && r.rune <= 0x201B));
    const std::string_view bytes = value.substr(i, r.size);
    if (quote) out += bytes;
    out += bytes;
    i += r.size;
  }
  out.push_back('\'');
  return out;
}

std::string WindowsArgument(std::string_view text) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a double quote; there they are doubled and
    // one more escapes the quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows the last backslashes.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::vector<std::string> PowerShellArguments(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", std::string(script)};
}

}  // namespace dv::core
