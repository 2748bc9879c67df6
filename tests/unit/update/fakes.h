// Stand-ins for the release repository and the login task, and a package that
// holds a program answering `version`.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.h"
#include "crypto/crypto.h"
#include "package_builder.h"
#include "support/temp_dir.h"
#include "update/release.h"
#include "update/service.h"

namespace dv::update::fake {

// A shell script that prints `version` when asked for it.
inline std::string VersionScript(std::string_view version) {
  // Prints the version only when the first argument is "version"; the "echo V;" form is what
  // ApplyTest::VersionOf parses.
  return "#!/bin/sh\nif [ \"$1\" = version ]; then echo " + std::string(version) + "; fi\n";
}

inline void WriteProgram(const std::filesystem::path& path, std::string_view version) {
  std::filesystem::create_directories(path.parent_path());
  dv::testing::Put(path, VersionScript(version));
  // owner_all replaces all permission bits, leaving mode 0700.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The Linux package of `version` holding `program`.
inline std::string Package(std::string_view version, std::string_view program) {
  // Follows the top-folder layout Extract expects for a Linux package.
  const std::string top = "deskvigil-v" + std::string(version) + "-linux-amd64";
  dv::testing::TempDir dir;
  dv::testing::WriteGzip(dir / "p", dv::testing::TarBuilder().Add(top + "/", "", '5').Add(top + "/deskvigil", program).Finish());
  // Returns the package bytes; the temporary folder is removed when dir goes out of scope.
  return dv::testing::Slurp(dir / "p");
}

inline std::string Sha256(std::string_view bytes) { return core::HexEncode(crypto::SHA256(core::AsBytes(bytes))); }

class FakeReleases : public Releases {
 public:
  // Publishes `version` with a package whose program reports `reports`.
  void Publish(std::string version, std::string reports = "") {
    std::lock_guard l(mu_);
    // An empty reports makes the program report its own version; any other value publishes a
    // package that claims a different version.
    package_ = Package(version, VersionScript(reports.empty() ? version : reports));
    latest_ = Release{.Version = version,
                      .Commit = std::string(40, 'c'),
                      .Archive = "deskvigil-v" + version + "-linux-amd64.tar.gz",
                      .SHA256 = Sha256(package_),
                      .NotesURL = "https://releases.test/README.md"};
    // Publishing clears any failure set by FailWith.
    failure_.reset();
  }
  void FailWith(std::string message) {
    std::lock_guard l(mu_);
    failure_ = std::move(message);
  }
  // What Download sends instead of the published package.
  void Serve(std::string bytes) {
    std::lock_guard l(mu_);
    package_ = std::move(bytes);
  }
  Release latest() {
    std::lock_guard l(mu_);
    return latest_;
  }

  Result<Release> Latest(std::stop_token, std::string_view system, std::string_view processor) override {
    std::lock_guard l(mu_);
    if (failure_) return Fail(*failure_);
    // Only linux/amd64 is published; any other platform gets an error naming it.
    if (system != "linux" || processor != "amd64") return Failf("unexpected platform {}/{}", system, processor);
    return latest_;
  }
  Result<void> Download(std::stop_token, const Release& release, const Sink& sink) override {
    std::string bytes;
    {
      std::lock_guard l(mu_);
      // Any release other than the published one is refused.
      if (release != latest_) return Fail("unexpected release");
      bytes = package_;
    }
    // Sends 4096-byte pieces, the last one shorter, and stops at the first sink error; 10000 bytes
    // go out as 4096, 4096 and 1808.
    for (std::size_t at = 0; at < bytes.size(); at += 4096) DV_TRY(sink(std::string_view(bytes).substr(at, 4096)));
    return {};
  }

 private:
  std::mutex mu_;
  Release latest_;
  std::string package_;
  std::optional<std::string> failure_;
};

// Records every call; each answer can be replaced.
class FakeService : public Service {
 public:
  // Each hook defaults to success, and running defaults to PID 0.
  std::function<Result<std::int64_t>()> running = [] { return std::int64_t{0}; };
  std::function<Result<void>(std::int64_t)> managed = [](std::int64_t) { return Result<void>(); };
  std::function<Result<void>()> stop = [] { return Result<void>(); };
  std::function<Result<void>()> start = [] { return Result<void>(); };
  std::function<Result<void>(const std::filesystem::path&, std::string_view)> launch =
      [](const std::filesystem::path&, std::string_view) { return Result<void>(); };
  std::function<Result<void>(std::string_view)> cleanup = [](std::string_view) { return Result<void>(); };

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  // The comma operator logs the call before the hook runs, so a failing hook is still in Calls.
  Result<std::int64_t> Running(std::stop_token) override { return record("running"), running(); }
  Result<void> Managed(std::stop_token, std::int64_t pid) override {
    return record("managed " + std::to_string(pid)), managed(pid);
  }
  Result<void> Stop(std::stop_token) override { return record("stop"), stop(); }
  Result<void> Start(std::stop_token) override { return record("start"), start(); }
  Result<void> Launch(std::stop_token, const std::filesystem::path& updater, std::string_view id) override {
    return record("launch " + std::string(id)), launch(updater, id);
  }
  Result<void> Cleanup(std::stop_token, std::string_view id) override {
    return record("cleanup " + std::string(id)), cleanup(id);
  }

 private:
  // Calls copies calls_ under the same mutex, so a test can read the list while Apply is still
  // calling.
  void record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace dv::update::fake
