/*
 * Tracks the host's time zone. The constructor parses /etc/localtime once and falls back to a
 * default zone, and At resolves TZ again at most once per second of the time it is given. Whenever
 * the source and file contents are unchanged, or loading fails, At returns the zone object already
 * held, so callers can compare pointers. All state is guarded by mu_.
 */
#include "device/timezone.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/host.h"

namespace dv::device {
namespace {

std::optional<std::string> ReadZoneFile(const std::filesystem::path& path) {
  auto read = platform::ReadWholeFile(path, platform::FinalLink::kFollow);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A zone name's file in the zone database.
std::optional<std::string> ZoneNamed(const std::string& name) {
  // Absolute names and names containing ".." are rejected, so a TZ name is only ever joined under
  // the zone directory.
  if (name.starts_with('/') || name.find("..") != std::string::npos) return std::nullopt;
  const std::string dir = platform::LookupEnvironment("TZDIR").value_or("");
  return ReadZoneFile(std::filesystem::path(dir.empty() ? "/usr/share/zoneinfo" : dir) / name);
}

}  // namespace

HostTimezone::HostTimezone() {
  std::shared_ptr<const core::Zone> local = std::make_shared<const core::Zone>();
  if (auto contents = ReadZoneFile("/etc/localtime")) {
    if (auto zone = core::Zone::Parse(*contents)) local = std::make_shared<const core::Zone>(std::move(*zone));
  }
  zone_ = std::move(local);
}

std::shared_ptr<const core::Zone> HostTimezone::At(core::Time t) {
  std::lock_guard lock(mu_);
  // Suppose the zone was checked at 10.0 s. A call at 10.7 s returns the cached zone, while one at
  // 11.0 s, or at 9.9 s after a clock step back, looks again.
  if (looked_ && !(t < checked_) && t.Sub(checked_) < std::chrono::seconds(1)) return zone_;
  looked_ = true;
  checked_ = t;

  const std::optional<std::string> tz = platform::LookupEnvironment("TZ");
  std::string source = "Local";
  std::optional<std::string> contents;
  if (tz) {
    source = tz->starts_with(':') ? tz->substr(1) : *tz;
    if (source.empty()) source = "UTC";
    if (source.starts_with('/')) {
      contents = ReadZoneFile(source);
      if (!contents) return zone_;  // unreadable: keep the zone in use
    }
  }
  // For zone names and Local, contents stays empty, so only a change of name reloads. File
  // contents are compared only for a TZ given as a path.
  if (source == source_ && contents.value_or("") == contents_) return zone_;

  std::shared_ptr<const core::Zone> loaded;
  if (source == "UTC") {
    loaded = std::make_shared<const core::Zone>();
  } else {
    const auto data = contents ? contents : source == "Local" ? ReadZoneFile("/etc/localtime") : ZoneNamed(source);
    // Not in the database: perhaps a rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
    auto zone = data ? core::Zone::Parse(*data) : core::Zone::FromRule(source);
    if (!zone) return zone_;
    loaded = std::make_shared<const core::Zone>(std::move(*zone));
  }
  // State is updated only after a successful load, so a TZ value that failed to load is tried
  // again on the next look.
  source_ = std::move(source);
  contents_ = contents.value_or("");
  zone_ = std::move(loaded);
  return zone_;
}

}  // namespace dv::device
