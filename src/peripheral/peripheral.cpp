/*
 * Keeps the latest scan of Bluetooth keyboards and mice and the user's chosen devices for the desk
 * display. Run calls poll on each tick; poll runs the scanner through scanWithin under a time
 * limit, filters and sorts the result without holding mu_, then swaps it into state_ and logs
 * arrivals and departures. ConfigureDisplay loads the selection file and records its path, which
 * SetDisplay needs before it can save. SetDisplay holds save_mu_ across the file write but takes
 * mu_ only to read the catalogue and to store the result. Snapshot and DisplaySnapshot read state_
 * and selection_ under a shared lock and add chosen devices the last pass did not see.
 */
#include "peripheral/peripheral.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "core/threads.h"
#include "crypto/crypto.h"
#include "securestore/securestore.h"

namespace dv::peripheral {
namespace {

using core::Json;

constexpr std::string_view kNotConnectedNote = "设备未连接";

// Only ASCII A to Z are folded, so multi-byte UTF-8 passes through unchanged; this makes "AA:BB"
// and "aa:bb" give the same DeviceID.
std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing value and any value outside 0..100 both count as no battery; poll drops readings such
// as -1 or 101.
bool BatteryInRange(const std::optional<int>& percent) { return percent && *percent >= 0 && *percent <= 100; }

// The selection as the file holds it; null reads as no selection.
Result<void> DecodeSelection(const Json& document, std::vector<DisplayEntry>& out) {
  // A JSON null leaves `out` as the caller made it, which ConfigureDisplay passes in empty.
  if (document.is_null()) return {};
  if (!document.is_array())
    return Failf("json: cannot read {} into a list of DisplayEntry", core::detail::TypeName(document.type()));
  std::vector<DisplayEntry> entries;
  // Any element whose fields cannot be read fails the whole file, and `out` is assigned only after
  // every element is read, so a failed decode leaves it unchanged.
  for (const auto& item : document) {
    DisplayEntry entry;
    DV_TRY(core::ReadFields(item, entry));
    entries.push_back(std::move(entry));
  }
  out = std::move(entries);
  return {};
}

// Refuses more than kMaxDisplayed entries, an empty ID, an unknown kind or a repeated ID, all with
// the same kInvalidSelection code; `seen` holds views into `entries`, which outlive it.
Result<void> CheckSelection(const std::vector<DisplayEntry>& entries) {
  if (entries.size() > kMaxDisplayed) return Fail(kInvalidSelection);
  std::set<std::string_view> seen;
  for (const auto& e : entries) {
    if (e.ID.empty() || !ValidKind(e.Kind) || !seen.insert(e.ID).second) return Fail(kInvalidSelection);
  }
  return {};
}

}  // namespace

bool ValidKind(std::string_view kind) { return kind == kKeyboard || kind == kMouse || kind == kKeyboardMouse; }

// The platform prefix keeps the same address on two platforms apart; for example "windows" and
// "AA:BB" hash the text "windows:aa:bb", and only 12 of the 32 digest bytes are encoded.
std::string DeviceID(std::string_view platform, std::string_view address) {
  const std::string text = std::string(platform) + ":" + LowerASCII(address);
  const auto digest = crypto::SHA256(core::AsBytes(text));
  return core::HexEncode(std::span<const std::uint8_t>(digest.data(), 12));
}

Collector::Collector(std::shared_ptr<Scanner> scanner, plainlog::Logger logger, CollectorOptions options)
    : scanner_(std::move(scanner)), logger_(std::move(logger)), options_(std::move(options)) {}

Result<void> Collector::ConfigureDisplay(const std::filesystem::path& path) {
  std::vector<DisplayEntry> entries;
  // A missing file is not an error: entries stays empty and the path is still recorded, so
  // SetDisplay can create the file later. Any other read failure returns before the path is kept.
  if (auto read = securestore::Read(path, entries, DecodeSelection); !read && !securestore::IsNotExist(read.error())) {
    return read;
  }
  DV_TRY(CheckSelection(entries));
  // save_mu_ is taken before mu_, in the same order as SetDisplay, so configuring cannot
  // interleave with a save in progress.
  std::lock_guard save(save_mu_);
  std::unique_lock lock(mu_);
  path_ = path;
  selection_ = std::move(entries);
  return {};
}

Result<void> Collector::SetDisplay(const std::vector<std::string>& ids) {
  // Checked before any lock, so an oversized request fails with kInvalidSelection even when the
  // display is not configured.
  if (ids.size() > kMaxDisplayed) {
    return Fail(dv::Error(kInvalidSelection, fmt::format("{}: select at most four devices", kInvalidSelection.text)));
  }
  std::lock_guard save(save_mu_);
  std::filesystem::path path;
  std::vector<DisplayEntry> next;
  {
    std::shared_lock lock(mu_);
    if (path_.empty()) return Fail(kDisplayUnavailable);
    path = path_;
    // What may be chosen: the devices of the last good pass, and those chosen
    // before that are gone now, so that a choice can be kept or reordered.
    std::vector<DisplayEntry> catalogue;
    for (const auto& d : state_.Devices) catalogue.push_back({d.ID, d.Name, d.Kind});
    for (const auto& e : selection_) {
      if (std::none_of(catalogue.begin(), catalogue.end(), [&](const DisplayEntry& c) { return c.ID == e.ID; })) {
        catalogue.push_back(e);
      }
    }
    // Ids are matched in the order given, which becomes the display order; an unknown id fails the
    // whole request, and a repeated id is caught by CheckSelection below.
    for (const auto& id : ids) {
      const auto it =
          std::find_if(catalogue.begin(), catalogue.end(), [&](const DisplayEntry& c) { return c.ID == id; });
      if (it == catalogue.end()) return Fail(kInvalidSelection);
      next.push_back(*it);
    }
  }
  DV_TRY(CheckSelection(next));
  core::OrderedJson document = core::OrderedJson::array();
  for (const auto& e : next) document.push_back(ToJSON(e));
  // The file is written holding save_mu_ but not mu_, so Snapshot and poll are not blocked by the
  // write; selection_ changes only after the write succeeds, so a failed save keeps the old choice
  // in memory.
  if (auto written = securestore::Write(path, document); !written) {
    return Fail(std::move(written).error().Wrap("save peripheral selection"));
  }
  std::unique_lock lock(mu_);
  selection_ = std::move(next);
  return {};
}

peripheral::Snapshot Collector::Snapshot() const {
  std::shared_lock lock(mu_);
  peripheral::Snapshot s = state_;
  s.DisplayConfigurable = !path_.empty();
  s.SelectedIDs.reserve(selection_.size());
  for (const auto& e : selection_) {
    s.SelectedIDs.push_back(e.ID);
    // A chosen device missing from the last pass is appended with its stored name and kind,
    // Connected false and no battery, so the panel can still show and reorder it.
    if (std::none_of(state_.Devices.begin(), state_.Devices.end(), [&](const Device& d) { return d.ID == e.ID; })) {
      Device absent;
      absent.ID = e.ID;
      absent.Name = e.Name;
      absent.Kind = e.Kind;
      absent.Note = kNotConnectedNote;
      s.Devices.push_back(std::move(absent));
    }
  }
  return s;
}

std::vector<Device> Collector::DisplaySnapshot() const {
  const peripheral::Snapshot s = Snapshot();
  // Batteries are hidden when the last pass failed, no pass has succeeded yet, or the last success
  // is older than display_fresh; with the default 180 s, a pass 181 s ago already counts as
  // outdated.
  const bool outdated = s.Stale || !s.UpdatedAt || options_.clock().Sub(*s.UpdatedAt) > options_.timings.display_fresh;
  std::vector<Device> out;
  for (const auto& id : s.SelectedIDs) {
    const auto it = std::find_if(s.Devices.begin(), s.Devices.end(), [&](const Device& d) { return d.ID == id; });
    if (it == s.Devices.end()) continue;
    Device d = *it;
    if (outdated || !d.Connected) d.BatteryPercent.reset();
    out.push_back(std::move(d));
  }
  return out;
}

void Collector::Run(std::stop_token stop) {
  // The first poll runs before the first wait, so the state is filled at start-up rather than a
  // tick later.
  poll(stop);
  core::Every(stop, options_.timings.tick, [&] { poll(stop); });
}

Result<std::vector<Device>> Collector::scanWithin(std::stop_token stop) {
  // limit fires either when the caller's stop fires, through follow, or when the timer reaches
  // scan_limit; the scanner sees only its token.
  std::stop_source limit;
  std::stop_callback follow(stop, [&limit] { limit.request_stop(); });
  // The timer fires the scan's token at the limit unless the scan ended first.
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread timer(
      [&, deadline = std::chrono::steady_clock::now() + options_.timings.scan_limit](std::stop_token done) {
        std::unique_lock lock(mu);
        // The predicate is always false, so the wait ends only at the deadline or when done is
        // requested, and wait_until returns false in both cases; the extra check keeps a stopped
        // timer from firing limit.
        if (!cv.wait_until(lock, done, deadline, [] { return false; }) && !done.stop_requested()) limit.request_stop();
      });
  auto devices = scanner_->Scan(limit.get_token());
  // The timer is joined before limit is checked, so it cannot fire after the check; its lambda
  // also refers to mu, cv and limit on this frame.
  timer.request_stop();
  timer.join();
  // When the caller's own stop fired, the result is returned as it is and poll discards it.
  if (!stop.stop_requested() && limit.stop_requested()) {
    // Whatever the scanner made of being cut off, the pass failed for time.
    return Fail(kScanTimedOut);
  }
  return devices;
}

void Collector::poll(std::stop_token stop) {
  if (stop.stop_requested()) return;
  auto scanned = scanWithin(stop);
  // A stop during the scan discards the result without touching state, so shutting down never
  // marks the state stale.
  if (stop.stop_requested()) return;

  // A failed pass keeps the previous devices and UpdatedAt but marks the state stale; the warning
  // is logged only when the error text differs from the last one, so a steady failure logs once.
  if (!scanned) {
    const std::string text = scanned.error().message();
    bool first = false;
    {
      std::unique_lock lock(mu_);
      first = state_.Error != text;
      state_.Stale = true;
      state_.Error = text;
    }
    if (first) logger_.Warn("Bluetooth peripheral collection failed", {{"error", text}});
    return;
  }

  const core::Time now = options_.clock().UTC();
  std::vector<Device> devices;
  std::set<std::string> ids;
  for (auto& d : *scanned) {
    // Skips disconnected devices, devices without an ID or with an unknown kind, and any later
    // device whose ID this pass already took.
    if (!d.Connected || d.ID.empty() || !ValidKind(d.Kind) || !ids.insert(d.ID).second) continue;
    // For example a nameless mouse is shown as "Bluetooth mouse".
    if (d.Name.empty()) d.Name = "Bluetooth " + d.Kind;
    if (!BatteryInRange(d.BatteryPercent)) d.BatteryPercent.reset();
    // ObservedAt and BatterySource are kept only alongside a percentage, so a device without one
    // carries no time or source.
    if (d.BatteryPercent) {
      d.ObservedAt = now;
    } else {
      d.ObservedAt.reset();
      d.BatterySource.clear();
    }
    devices.push_back(std::move(d));
  }
  // Sorting by kind, then name, then ID gives the same order from one pass to the next.
  std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    return std::tie(a.Kind, a.Name, a.ID) < std::tie(b.Kind, b.Name, b.ID);
  });

  std::vector<std::pair<std::string, std::string>> connected;     // id, kind
  std::vector<std::pair<std::string, std::string>> disconnected;  // id, kind
  const std::size_t count = devices.size();
  {
    // Arrivals and departures are computed against the previous pass under the same lock that
    // replaces it, and logged only after the lock is released.
    std::unique_lock lock(mu_);
    std::set<std::string> before;
    for (const auto& d : state_.Devices) {
      before.insert(d.ID);
      if (!ids.contains(d.ID)) disconnected.emplace_back(d.ID, d.Kind);
    }
    for (const auto& d : devices) {
      if (!before.contains(d.ID)) connected.emplace_back(d.ID, d.Kind);
    }
    state_.Devices = std::move(devices);
    state_.UpdatedAt = now;
    state_.Interval = kPollIntervalSeconds;
    state_.Stale = false;
    state_.Error.clear();
  }
  for (const auto& [id, kind] : connected) {
    logger_.Info("Bluetooth peripheral connected", {{"peripheral_id", id}, {"kind", kind}});
  }
  for (const auto& [id, kind] : disconnected) {
    logger_.Info("Bluetooth peripheral disconnected", {{"peripheral_id", id}, {"kind", kind}});
  }
  logger_.Debug("Bluetooth peripheral snapshot collected", {{"devices", count}});
}

}  // namespace dv::peripheral
