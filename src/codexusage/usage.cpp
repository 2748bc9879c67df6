#include "codexusage/usage.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "codexusage/link.h"

namespace dv::codexusage {
namespace {

using core::Json;
using core::OrderedJson;

template <typename T>
OrderedJson OrNull(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

Result<std::optional<Window>> OptionalWindow(const Json& object, std::string_view key) {
  const Json* v = core::Member(object, key);
  if (v == nullptr) return std::optional<Window>();
  auto w = WindowFromJSON(*v);
  if (!w) return Fail(w.error());
  return std::optional<Window>(*w);
}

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

OrderedJson ToJSON(const Window& w) {
  OrderedJson j = OrderedJson::object();
  j["usedPercent"] = OrNull(w.UsedPercent);
  j["windowDurationMins"] = OrNull(w.WindowDurationMins);
  j["resetsAt"] = OrNull(w.ResetsAt);
  return j;
}

OrderedJson ToJSON(const Limit& l) {
  OrderedJson j = OrderedJson::object();
  j["id"] = l.ID;
  core::PutText(j, "name", l.Name);
  if (l.Primary) j["primary"] = ToJSON(*l.Primary);
  if (l.Secondary) j["secondary"] = ToJSON(*l.Secondary);
  return j;
}

OrderedJson ToJSON(const Snapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["available"] = s.Available;
  core::PutTime(j, "updated_at", s.UpdatedAt);
  if (s.Limits && !s.Limits->empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& l : *s.Limits) list.push_back(ToJSON(l));
    j["limits"] = std::move(list);
  }
  return j;
}

Result<Window> WindowFromJSON(const Json& v) {
  if (!v.is_object()) return Fail("json: cannot read a window that is not an object");
  Window w;
  if (core::Member(v, "usedPercent") != nullptr) {
    double d = 0;
    DV_TRY(core::ReadFloat(v, "usedPercent", d));
    w.UsedPercent = d;
  }
  for (auto [key, target] : {std::pair{"windowDurationMins", &w.WindowDurationMins}, std::pair{"resetsAt", &w.ResetsAt}}) {
    if (core::Member(v, key) != nullptr) {
      std::int64_t n = 0;
      DV_TRY(core::ReadInt(v, key, n));
      *target = n;
    }
  }
  return w;
}

Result<Snapshot> SnapshotFromJSON(const Json& v) {
  if (!v.is_object()) return Fail("json: cannot read a usage snapshot that is not an object");
  Snapshot s;
  DV_TRY(core::ReadBool(v, "available", s.Available));
  DV_TRY(core::ReadTime(v, "updated_at", s.UpdatedAt));
  auto limits = std::make_shared<std::vector<Limit>>();
  if (const Json* list = core::Member(v, "limits")) {
    if (!list->is_array()) return Fail("json: limits is not a list");
    for (const auto& item : *list) {
      if (!item.is_object()) return Fail("json: a limit is not an object");
      Limit l;
      DV_TRY(core::ReadText(item, "id", l.ID));
      DV_TRY(core::ReadText(item, "name", l.Name));
      auto primary = OptionalWindow(item, "primary");
      if (!primary) return Fail(primary.error());
      auto secondary = OptionalWindow(item, "secondary");
      if (!secondary) return Fail(secondary.error());
      l.Primary = *primary;
      l.Secondary = *secondary;
      limits->push_back(std::move(l));
    }
  }
  s.Limits = std::move(limits);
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
      if (it->is_null()) {
        by_id[it.key()] = Limit{};
        continue;
      }
      auto l = RawLimit(*it);
      if (!l) return Fail(l.error());
      by_id[it.key()] = std::move(*l);
    }
  }
  if (by_id.empty()) {
    if (const Json* single = core::Member(*doc, "rateLimits")) {
      auto l = RawLimit(*single);
      if (!l) return Fail(l.error());
      by_id[l->ID] = std::move(*l);
    }
  }
  if (by_id.empty()) return Fail("no rate limit data");
  std::vector<Limit> out;
  for (auto& [id, limit] : by_id) {
    limit.ID = id;  // the map's key, whatever the entry says
    out.push_back(std::move(limit));
  }
  return out;
}

Result<std::vector<Limit>> readLimits(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  auto link = Link::dialAppServer(deadline, stop);
  if (!link) return Fail(link.error());
  OrderedJson client_info = OrderedJson::object();
  client_info["name"] = "deskvigil";
  client_info["title"] = "DeskVigil";
  client_info["version"] = "1";
  OrderedJson params = OrderedJson::object();
  params["clientInfo"] = std::move(client_info);
  DV_TRY(send(*link, 1, "initialize", params));
  if (auto r = receive(*link, 1); !r) return Fail(r.error());
  OrderedJson initialized = OrderedJson::object();
  initialized["method"] = "initialized";
  initialized["params"] = OrderedJson::object();
  DV_TRY(link->writeJSON(initialized));
  DV_TRY(send(*link, 2, "account/rateLimits/read"));
  auto result = receive(*link, 2);
  if (!result) return Fail(result.error());
  return ParseRateLimits(*result);
}

void Collector::refresh(std::stop_token stop) {
  auto limits = readLimits(std::chrono::steady_clock::now() + std::chrono::seconds(8), stop);
  codexusage::Snapshot next;
  if (limits) {
    next.Available = true;
    next.UpdatedAt = core::Time::Now();
    next.Limits = std::make_shared<const std::vector<Limit>>(std::move(*limits));
  }
  std::unique_lock lock(mu_);
  current_ = std::move(next);
}

codexusage::Snapshot Collector::Snapshot() const {
  std::shared_lock lock(mu_);
  return current_;
}

void Collector::Run(std::stop_token stop) {
  refresh(stop);
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!wake.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested()) {
    refresh(stop);
    // Ticks missed while a refresh ran do not pile up.
    next += std::chrono::seconds(60);
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now;
  }
}

}  // namespace dv::codexusage
