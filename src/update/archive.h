// Taking the program out of a release package: a ".tar.gz" (Linux, macOS) or
// a ".zip" (Windows) that holds, among whatever else, the executable at
// "<package name without suffix>/deskvigil[.exe]".
//
// A package is outside input even once its checksum matched: every entry is
// held to safe names and types, and to limits on sizes and counts that hold
// while the package streams, so that nothing but the one executable is ever
// written and memory stays flat however large the package claims to be.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "update/release.h"

namespace dv::update {

inline constexpr std::int64_t kMaxEntryBytes = 128LL * 1024 * 1024;
inline constexpr std::int64_t kMaxExpandedBytes = 256LL * 1024 * 1024;
inline constexpr int kMaxEntries = 4096;

inline constexpr ErrorCode kUnsafeEntry{"unsafe archive entry"};

// A relative slash-separated name without empty, "." or ".." parts (one
// trailing "/" allowed), backslashes or colons.
bool SafeEntry(std::string_view name);

// Checks `package` against the release's checksum and writes its executable
// to `destination`, created exclusively and runnable by its owner only; on any
// failure nothing is left at `destination`. `system` chooses the executable's
// name ("windows": "deskvigil.exe").
Result<void> Extract(const std::filesystem::path& package,
                     const std::filesystem::path& destination,
                     std::string_view system,
                     const Release& release);

}  // namespace dv::update
