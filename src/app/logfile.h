// The private log files of the daemon and the updater.
#pragma once

#include <cstdio>
#include <filesystem>

#include "core/error.h"

namespace dv::app {

// Opens `path` for appending: its folder created owner-only, an existing file
// checked as a private file, a new one owner-only from the moment it exists.
Result<std::FILE*> OpenPrivateLog(const std::filesystem::path& path);

// Closes a log file at the end of a scope.
struct LogFileCloser {
  std::FILE* f = nullptr;
  ~LogFileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace dv::app
