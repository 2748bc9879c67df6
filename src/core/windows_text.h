// Text for Windows programs: PowerShell literals, command-line arguments as the
// Windows parser splits them, and the way powershell.exe runs a script file.
// Pure text, usable on any host (scripts are generated and tested everywhere).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dv::core {

// PowerShell single-quoted literal that reads back as `value`: each single quote
// inside, the typographic ones U+2018-U+201B included, is doubled.
std::string QuotePowerShell(std::string_view value);

// One argument quoted so that the Windows command-line parser reads it back whole:
// in double quotes, n backslashes before a double quote doubled plus one, n
// backslashes at the end doubled, everything else as it is.
std::string WindowsArgument(std::string_view text);

// The arguments that run a script file with powershell.exe.
std::vector<std::string> PowerShellArguments(std::string_view script);

}  // namespace dv::core
