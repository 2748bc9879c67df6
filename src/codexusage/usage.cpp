/*
 * Reads the account's rate limits from the Codex app-server and keeps the latest result.
 * readLimits dials a fresh link, sends initialize with id 1, the initialized notification, then
 * account/rateLimits/read with id 2, and hands the raw result to ParseRateLimits. Collector::Run
 * calls refresh at once and then every 60 seconds; refresh replaces the stored snapshot under the
 * exclusive lock while Snapshot copies it under the shared one.
 */
#include "codexusage/usage.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "codexusage/link.h"
#include "core/threads.h"

namespace dv::codexusage {
namespace {

using core::Json;
using core::OrderedJson;

Result<std::optional<Window>> OptionalWindow(const Json& object, std::string_view key) {
  const Json* v = core::Member(object, key);
  // An absent window is no window, not an error; a present one must parse as a Window.
  if (v == nullptr) return std::optional<Window>();
  auto w = WindowFromJSON(*v);
  if (!w) return Fail(w.error());
  return std::optional<Window>(*w);
}

// primary and secondary are optional, but either one failing to parse fails the whole limit.
Result<Limit> RawLimit(const Json& v) {
  if (!v.is_object()) return Fail("json: cannot read a rate limit that is not an object");
  Limit l;
  DV_TRY(core::ReadText(v, "limitId", l.ID));
  DV_TRY(core::ReadText(v, "limitName", l.Name));
  auto primary = OptionalWindow(v, "primary");
  if (!primary) return Fail(primary.error());
  auto secondary = OptionalWindow(v, "secondary");
  if (!secondary) return Fail(secondary.error());
  l.Primary = *primary;
  l.Secondary = *secondary;
  return l;
}

}  // namespace

Result<Snapshot> SnapshotFromJSON(const Json& v) {
  auto s = core::ReadRecord<Snapshot>(v);
  // A record read without limits gets an empty list, so readers never meet a null pointer.
  if (s && !s->Limits) s->Limits = std::make_shared<const std::vector<Limit>>();
  return s;
}

Result<std::vector<Limit>> ParseRateLimits(std::string_view result) {
  auto doc = core::ParseJSON(result);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: cannot read a rate-limit answer that is not an object");
  std::map<std::string, Limit> by_id;  // ascending byte order
  if (const Json* map = core::Member(*doc, "rateLimitsByLimitId")) {
    if (!map->is_object()) return Fail("json: rateLimitsByLimitId is not an object");
    for (auto it = map->begin(); it != map->end(); ++it) {
      // A null entry is kept as a limit holding only its id, filled in below.
      if (it->is_null()) {
        by_id[it.key()] = Limit{};
        continue;
      }
      auto l = RawLimit(*it);
      if (!l) return Fail(l.error());
      by_id[it.key()] = std::move(*l);
    }
  }
  // The single rateLimits object is only a fallback when the map is missing or empty; it is keyed
  // by its own limitId.
  if (by_id.empty()) {
    if (const Json* single = core::Member(*doc, "rateLimits")) {
      auto l = RawLimit(*single);
      if (!l) return Fail(l.error());
      by_id[l->ID] = std::move(*l);
    }
  }
  if (by_id.empty()) return Fail("no rate limit data");
  std::vector<Limit> out;
  // Walking the map yields the limits sorted by id: keys "codex" and "b" come out as "b", then
  // "codex".
  for (auto& [id, limit] : by_id) {
    limit.ID = id;  // the map's key, whatever the entry says
    out.push_back(std::move(limit));
  }
  return out;
}

Result<std::vector<Limit>> readLimits(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  auto link = Link::Dial(deadline, stop);
  if (!link) return Fail(link.error());
  OrderedJson client_info = OrderedJson::object();
  client_info["name"] = "deskvigil";
  client_info["title"] = "DeskVigil";
  client_info["version"] = "1";
  OrderedJson params = OrderedJson::object();
  params["clientInfo"] = std::move(client_info);
  // Fixed ids 1 and 2 suffice because every read uses a fresh link; Receive discards anything
  // else.
  DV_TRY(Send(*link, 1, "initialize", params));
  if (auto r = Receive(*link, 1); !r) return Fail(r.error());
  OrderedJson initialized = OrderedJson::object();
  initialized["method"] = "initialized";
  initialized["params"] = OrderedJson::object();
  DV_TRY(link->WriteJSON(initialized));
  DV_TRY(Send(*link, 2, "account/rateLimits/read"));
  auto result = Receive(*link, 2);
  if (!result) return Fail(result.error());
  return ParseRateLimits(*result);
}

void Collector::refresh(std::stop_token stop) {
  // The dial and both requests share this one 8-second deadline.
  auto limits = readLimits(std::chrono::steady_clock::now() + std::chrono::seconds(8), stop);
  codexusage::Snapshot next;
  // On failure next stays default: not available, zero time and null limits, so stale limits are
  // not kept.
  if (limits) {
    next.Available = true;
    next.UpdatedAt = core::Time::Now();
    next.Limits = std::make_shared<const std::vector<Limit>>(std::move(*limits));
  }
  std::unique_lock lock(mu_);
  // The snapshot is built before the lock is taken, so readers wait only for the move.
  current_ = std::move(next);
}

codexusage::Snapshot Collector::Snapshot() const {
  std::shared_lock lock(mu_);
  // The copy shares the limits vector rather than duplicating it.
  return current_;
}

void Collector::Run(std::stop_token stop) {
  refresh(stop);
  core::Every(stop, std::chrono::seconds(60), [&] { refresh(stop); });
}

}  // namespace dv::codexusage
