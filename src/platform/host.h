// Facts about the host the program runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::platform {

// The operating system's name as the system's texts use it: "windows" on
// Windows hosts, the lower-case kernel name elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view kHostOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kHostOS = "darwin";
#else
inline constexpr std::string_view kHostOS = "linux";
#endif

inline constexpr bool kWindowsHost = kHostOS == "windows";

// The processor the program was built for, as release packages name it; empty
// for one they do not.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kHostProcessor = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kHostProcessor = "arm64";
#else
inline constexpr std::string_view kHostProcessor = "";
#endif

// The current user's home directory: $HOME when set, else the user database.
Result<std::filesystem::path> HomeDir();

// The value of the environment variable `name`; empty when it is unset or empty.
std::string Environment(const char* name);
// The same, telling an unset variable from an empty one.
std::optional<std::string> LookupEnvironment(const char* name);

// The local time zone's offset from UTC, in seconds, at the given instant.
std::int32_t LocalOffsetAt(std::int64_t unix_seconds);

}  // namespace dv::platform

namespace dv::platform {

// The full path of the running program.
Result<std::filesystem::path> ExecutablePath();

}  // namespace dv::platform
