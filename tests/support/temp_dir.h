// Files for tests: a private scratch folder removed with everything in it, and
// whole-file reads and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/random.h"

namespace dv::testing {

// Construction creates a directory under the system temp folder, named from the first 16
// characters of core::RandomID(), and destruction removes it with everything inside; copying is
// deleted so only one object removes it.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("dv-test-" + core::RandomID().substr(0, 16))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Removal errors go into this error_code, so the destructor does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A missing file gives an empty string, since the stream copies nothing.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace dv::testing
