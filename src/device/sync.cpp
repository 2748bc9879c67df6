// Keeping a device's entries in step with the sessions and the Codex usage:
// the full synchronisation when it comes online, the incremental reconcile,
// the audit against the device's own list, usage synchronisation and alerts.
#include <fmt/core.h>

#include <limits>

#include "adapter/adapter.h"
#include "device/connection.h"
#include "device/timezone.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;

// The budget covers the whole of fullSync, measured from its start and including the forced usage
// sync. Once it has passed, the next check fails the sync with a timeout.
constexpr auto kFullSyncLimit = 30s;
// Revisions stop here instead of wrapping to 0. desiredSessions stops bumping at this value, and
// fullSync and audit fail with "device revision exhausted" when they would need to go past it.
constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();

// Only these four change kinds reach the device as alerts. sendEvent drops every other kind with a
// debug log.
bool Alertable(std::string_view kind) {
  return kind == "permission_required" || kind == "completed" || kind == "failed" || kind == "cancelled";
}

}  // namespace

// Builds the entries the device should hold, keyed by session key, in rank order. A session keeps
// its remembered revision while its payload is unchanged and gets one more when the payload
// differs, so a revision 4 entry with new content becomes 5. A new key starts at whatever revision
// Projected defaults to.
std::map<std::string, Projected> Connection::desiredSessions() {
  const model::Status snapshot = mgr_.sessions_.snapshot();
  const core::Time t = now();
  std::map<std::string, Projected> wanted;
  for (const model::Session* s : Ranked(snapshot.Sessions)) {
    // The cap is checked before each addition, so wanted never holds more than MaxSessions.
    // Sessions skipped below do not count, which leaves their slot to lower-ranked sessions.
    if (std::ssize(wanted) >= status.MaxSessions) break;
    auto payload = SessionPayload(*s);
    if (!payload) continue;  // a session the protocol cannot carry
    Projected p{.Key = {}, .Identity = SessionIdentity(*s), .Payload = std::move(*payload), .Session = *s};
    p.Key = mgr_.sessionKey(p.Identity);
    if (auto it = desired_.find(p.Key); it != desired_.end()) {
      p.Revision = it->second.Revision;
      if (it->second.Payload != p.Payload && p.Revision < kMaxRevision) ++p.Revision;
    }
    // This is a trial build of the command with the final revision, and entries whose command
    // cannot be formed are dropped here. That is why sendSession can treat an empty result as one
    // that was already ruled out.
    if (!SessionCommand(mgr_.epoch_, t, p)) continue;
    wanted.emplace(p.Key, std::move(p));
  }
  return wanted;
}

Result<void> Connection::sendSession(const Projected& p) {
  auto line = SessionCommand(mgr_.epoch_, now(), p);
  if (!line) return {};  // checked when it was chosen; cannot grow past the limit
  auto r = command(*line);
  if (!r) return Fail(r.error());
  return {};
}

// If the source's generation changed, every remembered key and revision belongs to the old
// generation. Both maps are therefore cleared and the device is rebuilt by a full sync.
Result<void> Connection::reconcile() {
  if (mgr_.sessions_.generation) {
    if (std::string g = mgr_.sessions_.generation(); g != source_generation_) {
      // Clearing ever_selected_ also stops alerts for the old generation's sessions until the full
      // sync selects them again.
      ever_selected_.clear();
      desired_.clear();
      return fullSync();
    }
  }
  // Nothing changed since the entries were last made: only usage and batteries.
  const std::optional<std::uint64_t> version =
      mgr_.sessions_.version ? std::optional(mgr_.sessions_.version()) : std::nullopt;
  // The shortcut applies only when the source reports a version and it equals the one last synced.
  // Without a version callback every call compares entries in full.
  if (version && version == source_version_) {
    DV_TRY(syncUsage(false, std::nullopt));
    return syncBattery(false);
  }
  auto wanted = desiredSessions();
  int deleted = 0;
  int upserted = 0;
  // Deletes run before upserts. Each key is erased from desired_ only after the device accepted
  // its delete, so a failure part-way leaves the rest recorded and the next reconcile retries
  // them.
  for (auto it = desired_.begin(); it != desired_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    auto r = command(fmt::format("AT+DELETE={},{}", mgr_.epoch_, it->first));
    if (!r) return Fail(r.error());
    it = desired_.erase(it);
    ++deleted;
  }
  for (auto& [key, p] : wanted) {
    auto have = desired_.find(key);
    if (have != desired_.end() && have->second.Payload == p.Payload) {
      have->second.Session = std::move(p.Session);  // the live task time follows the session
      continue;
    }
    // The send happens before desired_ is updated, so a failed send leaves the old payload
    // recorded and the next reconcile sends the entry again.
    DV_TRY(sendSession(p));
    desired_.insert_or_assign(key, std::move(p));
    ever_selected_.insert(key);
    ++upserted;
  }
  // The version is recorded only after every command succeeded. An early Fail leaves the old
  // version, so the next call repeats the work instead of taking the shortcut.
  source_version_ = version;
  if (deleted + upserted > 0) {
    log().Debug("device reconcile", {{"device_id", device_id_}, {"delete", deleted}, {"upsert", upserted}});
  }
  DV_TRY(syncUsage(false, std::nullopt));
  return syncBattery(false);
}

Result<void> Connection::fullSync() {
  const core::Time deadline = now().Add(kFullSyncLimit);
  const auto check = [&]() -> Result<void> {
    if (now() > deadline) return Fail("device full sync timeout");
    return {};
  };
  // The wanted entries below are of this generation: a reconcile that finds
  // the same one has nothing to start over.
  if (mgr_.sessions_.generation) source_generation_ = mgr_.sessions_.generation();
  const std::optional<std::uint64_t> version =
      mgr_.sessions_.version ? std::optional(mgr_.sessions_.version()) : std::nullopt;
  auto lines = command("AT+LIST?");
  if (!lines) return Fail(lines.error());
  auto listed = ParseList(*lines);
  if (!listed) return Fail(listed.error());
  auto wanted = desiredSessions();
  // Deletes and renumbering happen only when the device's list belongs to this epoch. Otherwise
  // its keys are not compared with ours.
  if (listed->Epoch == mgr_.epoch_) {
    for (auto& [key, p] : wanted) {
      const auto it = listed->Revisions.find(key);
      // When the device already holds a revision at or above ours, ours is lifted just past it:
      // ours 3 and the device's 5 send 6, while ours 3 and the device's 2 keep 3.
      if (it == listed->Revisions.end() || it->second < p.Revision) continue;
      if (it->second == kMaxRevision) return Fail("device revision exhausted");
      p.Revision = it->second + 1;
    }
    for (const auto& [key, revision] : listed->Revisions) {
      DV_TRY(check());
      if (wanted.contains(key)) continue;
      auto r = command(fmt::format("AT+DELETE={},{}", mgr_.epoch_, key));
      if (!r) return Fail(r.error());
    }
  }
  {
    std::lock_guard lock(mgr_.mu_);
    // Sync ids are counted per device in the manager, under its mutex, so each full sync of a
    // device gets the next id even across connections.
    sync_id_ = ++mgr_.sync_ids_[device_id_];
  }
  DV_TRY(check());
  if (auto r = command(fmt::format("AT+SYNCBEGIN={},{}", mgr_.epoch_, sync_id_)); !r) return Fail(r.error());
  for (const auto& [key, p] : wanted) {
    DV_TRY(check());
    DV_TRY(sendSession(p));
  }
  DV_TRY(check());
  if (auto r = command(fmt::format("AT+SYNCEND={},{}", mgr_.epoch_, sync_id_)); !r) return Fail(r.error());
  // desired_ is replaced only after SYNCEND succeeded. A failure earlier in the sync leaves the
  // previous entries recorded.
  desired_ = std::move(wanted);
  source_version_ = version;
  for (const auto& [key, p] : desired_) ever_selected_.insert(key);
  // The device's list is read again, so anything the sync left out of step is deleted or resent at
  // once.
  DV_TRY(audit());
  DV_TRY(check());
  log().Debug("device full sync",
              {{"device_id", device_id_}, {"sync_id", sync_id_}, {"sessions", static_cast<std::int64_t>(desired_.size())}});
  DV_TRY(syncUsage(true, deadline));
  return syncBattery(true);
}

// Makes the device's list match desired_: it deletes keys that are not wanted and resends entries
// whose revision differs. last_audit_ is set first, so a failing audit still counts as the latest
// attempt. A different epoch fails the audit without touching anything.
Result<void> Connection::audit() {
  last_audit_ = now();
  auto lines = command("AT+LIST?");
  if (!lines) return Fail(lines.error());
  auto listed = ParseList(*lines);
  if (!listed) return Fail(listed.error());
  if (listed->Epoch != mgr_.epoch_) return Fail("device epoch mismatch");
  for (const auto& [key, revision] : listed->Revisions) {
    if (desired_.contains(key)) continue;
    auto r = command(fmt::format("AT+DELETE={},{}", mgr_.epoch_, key));
    if (!r) return Fail(r.error());
  }
  for (auto& [key, p] : desired_) {
    const auto it = listed->Revisions.find(key);
    // A key absent from the device counts as revision 0. For example, ours 4 and the device's 6
    // send 7, ours 4 and the device's 2 resend at 4, and ours 4 with the key absent also resends
    // at 4.
    const std::uint64_t theirs = it == listed->Revisions.end() ? 0 : it->second;
    if (theirs == p.Revision) continue;
    if (it != listed->Revisions.end() && theirs >= p.Revision) {
      if (theirs == kMaxRevision) return Fail("device revision exhausted");
      p.Revision = theirs + 1;
    }
    DV_TRY(sendSession(p));
  }
  return {};
}

// Renders the usage snapshot into commands, with offsets in the host's zone, and sends them only
// when forced or when they differ from the last lines sent. An empty result sends a single
// USAGECLEAR, and otherwise the lines go between USAGEBEGIN and USAGEEND under a fresh per-device
// id.
Result<void> Connection::syncUsage(bool force, std::optional<core::Time> deadline) {
  const codexusage::Snapshot snapshot = mgr_.usage_ ? mgr_.usage_() : codexusage::Snapshot{};
  const auto zone = mgr_.hostLocation();
  auto lines = UsageCommands(mgr_.epoch_, snapshot, status.MaxUsageEntries, [&](std::int64_t unix_seconds) {
    return HostTimezone::OffsetMinutes(core::Time::FromUnix(unix_seconds), *zone);
  });
  // The comparison is on the rendered lines, so a change in the host's zone offset alone also
  // causes a resend.
  if (!force && last_usage_ && *last_usage_ == lines) return {};
  const auto check = [&]() -> Result<void> {
    if (deadline && now() > *deadline) return Fail("device full sync timeout");
    return {};
  };
  DV_TRY(check());
  if (lines.empty()) {
    if (auto r = command(fmt::format("AT+USAGECLEAR={},codex", mgr_.epoch_)); !r) return Fail(r.error());
  } else {
    std::uint64_t id;
    {
      std::lock_guard lock(mgr_.mu_);
      auto& stored = mgr_.usage_ids_[device_id_];
      // The id saturates instead of wrapping, and usage sync fails once it is reached.
      if (stored == kMaxRevision) return Fail("device usage sync identifier exhausted");
      id = ++stored;
    }
    if (auto r = command(fmt::format("AT+USAGEBEGIN={},codex,{}", mgr_.epoch_, id)); !r) return Fail(r.error());
    for (const auto& line : lines) {
      DV_TRY(check());
      if (auto r = command(line); !r) return Fail(r.error());
    }
    DV_TRY(check());
    if (auto r = command(fmt::format("AT+USAGEEND={},codex,{}", mgr_.epoch_, id)); !r) return Fail(r.error());
  }
  log().Debug("device usage sync",
              {{"device_id", device_id_}, {"commands", static_cast<std::int64_t>(lines.size())}, {"force", force}});
  // The lines are remembered only after every command succeeded, so a failed sync is retried even
  // when nothing changed.
  last_usage_ = std::move(lines);
  return {};
}

void Connection::sendEvent(const service::Change& change) {
  if (!Alertable(change.Kind)) {
    log().Debug("device event skipped",
                {{"device_id", device_id_}, {"kind", change.Kind}, {"reason", "not_alertable"}});
    return;
  }
  const adapter::Adapter* a = adapter::Get(change.Provider);
  if (a == nullptr) {
    log().Debug("device event skipped",
                {{"device_id", device_id_}, {"kind", change.Kind}, {"reason", "unknown_provider"}});
    return;
  }
  // Looked up, never made: a peer alerting on sessions no device shows must
  // not grow the table of keys.
  const std::string key = mgr_.findSessionKey(ChangeIdentity(change));
  // An empty key means the session has no key at all. ever_selected_ only grows until the
  // generation changes, so a session that was once sent still gets alerts after it leaves the
  // device's list.
  if (key.empty() || !ever_selected_.contains(key)) {
    log().Debug("device event skipped",
                {{"device_id", device_id_}, {"session_key", key}, {"kind", change.Kind}, {"reason", "not_selected"}});
    return;
  }
  const std::string id = RandomHex(16);
  // A zero or negative change time is replaced by the current time.
  const std::int64_t at = change.At.UnixSeconds() > 0 ? change.At.UnixSeconds() : now().UnixSeconds();
  const std::string provider(a->Name());
  log().Debug("device event send",
              {{"device_id", device_id_}, {"session_key", key}, {"kind", change.Kind}, {"provider", provider}});
  const std::string line = fmt::format("AT+EVENT={},{},{},{},{},{}", mgr_.epoch_, id, key, provider, change.Kind, at);
  auto r = command(line);
  // Exactly one retry is made, with the identical line and event id. A second failure is only
  // logged, and the caller never sees it.
  if (!r) r = command(line);
  if (!r) log().Warn("device alert failed", {{"device_id", device_id_}, {"kind", change.Kind}, {"error", r.error()}});
}

}  // namespace dv::device
