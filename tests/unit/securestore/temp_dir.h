// A private scratch folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

#include "core/random.h"

namespace dv::testing {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("dv-test-" + core::RandomID().substr(0, 16))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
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

}  // namespace dv::testing
