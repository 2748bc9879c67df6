/*
 * Runs one serial worker per port. Run opens the port, handshakes, identifies and registers the
 * device, waits out factory mode and initializes it; then serve loops on next(), which sleeps
 * until a job, a change notice or the periodic tick arrives. Other threads feed the worker through
 * OfferChange and OfferJob and stop it with Interrupt, and finish runs on every way out of Run to
 * unregister the port, schedule the retry backoff and fail leftover jobs. inbox_mu_ guards the
 * queues and done_, client_mu_ guards client_ and stopping_, and the manager's mutex guards status
 * and the manager's registries.
 */
#include "device/connection.h"

#include <fmt/core.h>

#include <algorithm>

#include "device/timezone.h"
#include "platform/serial.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// serve sends a heartbeat only once this long has passed since the last one, however short the
// tick period is.
constexpr auto kPingInterval = 10s;
constexpr auto kPingTimeout = 5s;
// Counts consecutive heartbeat failures; a success resets the count, so three failures in a row
// take the device offline.
constexpr int kMaxPingFailures = 3;
constexpr auto kAuditInterval = 60s;
// refreshClock resends the time after this long even when the host zone and offset have not
// changed.
constexpr auto kClockResync = 30min;
constexpr auto kBatteryRepeat = 60s;
// syncTime accepts a device clock within this many milliseconds either side of the round trip's
// midpoint.
constexpr std::int64_t kClockTolerance = 100;  // milliseconds
constexpr int kClockAttempts = 3;

// A device that lacks an optional feature says so with one of these codes.
bool LacksFeature(const Error& e) {
  // An error without a device code never counts as a missing feature.
  const auto code = DeviceErrorCode(e);
  return code && (*code == "UNKNOWN_COMMAND" || *code == "UNSUPPORTED_FEATURE");
}

// Integer division truncates toward zero, dropping the sub-millisecond part.
std::int64_t UnixMillis(core::Time t) { return t.UnixNanos() / 1'000'000; }

}  // namespace

// The state stays "probing" until identify or setState replaces it.
Connection::Connection(Manager& manager, std::string port) : mgr_(manager), port_(std::move(port)) {
  status.Port = port_;
  status.State = "probing";
}

// ---- inbox and life ----

bool Connection::OfferChange(const service::Change& change) {
  {
    std::lock_guard lock(inbox_mu_);
    // Offers never block: a full queue or a finished worker rejects the item and the caller
    // decides what to do.
    if (done_ || changes_.size() >= kChangeQueue) return false;
    changes_.push_back(change);
  }
  // Notifies after the lock is released, so the woken worker does not block on the mutex at once.
  inbox_cv_.notify_all();
  return true;
}

bool Connection::OfferJob(Job job) {
  {
    std::lock_guard lock(inbox_mu_);
    if (done_ || jobs_.size() >= kJobQueue) return false;
    jobs_.push_back(std::move(job));
  }
  inbox_cv_.notify_all();
  return true;
}

bool Connection::Finished() const {
  std::lock_guard lock(inbox_mu_);
  return done_;
}

// The predicate's value is returned, so false means the wait's stop token or deadline ended it
// before done_ was set.
bool Connection::WaitFinished(const Wait& wait) const {
  std::unique_lock lock(inbox_mu_);
  const auto done = [this] { return done_; };
  // A deadline of max() means there is no time limit; only done_ or the stop token ends this wait.
  if (wait.deadline == SteadyClock::time_point::max()) return inbox_cv_.wait(lock, wait.stop, done);
  return inbox_cv_.wait_until(lock, wait.stop, wait.deadline, done);
}

std::optional<Error> Connection::CloseError() const {
  std::lock_guard lock(inbox_mu_);
  return close_error_;
}

bool Connection::pause(core::Duration d) {
  std::unique_lock lock(inbox_mu_);
  // The predicate is always false, so offers cannot cut the pause short; it ends only on timeout
  // or cancellation, and the result reports which.
  inbox_cv_.wait_for(lock, cancel_.get_token(), d, [] { return false; });
  return !Cancelled();
}

// Sleeps until the tick time, queued work or cancellation, then picks exactly one thing to do,
// filling the matching out-parameter.
Connection::Next Connection::next(SteadyClock::time_point tick, service::Change& change, Job& job) {
  std::unique_lock lock(inbox_mu_);
  inbox_cv_.wait_until(lock, cancel_.get_token(), tick, [this] { return !jobs_.empty() || !changes_.empty(); });
  if (Cancelled()) return Next::kStop;
  // A tick that is due goes first: a stream of notices must not hold back
  // heartbeats, audits and the clock.
  if (SteadyClock::now() >= tick) return Next::kTick;
  // Jobs go ahead of change notices.
  if (!jobs_.empty()) {
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return Next::kJob;
  }
  if (!changes_.empty()) {
    change = std::move(changes_.front());
    changes_.pop_front();
    return Next::kChange;
  }
  // Reached when the wait ended with nothing queued; it is handled as a tick.
  return Next::kTick;
}

// The stop request comes first so waits end; the client is closed outside client_mu_ so a blocked
// exchange returns, and stopping_ tells Run to stop if it has not yet stored its client.
void Connection::Interrupt() {
  cancel_.request_stop();
  std::shared_ptr<AtClient> client;
  {
    std::lock_guard lock(client_mu_);
    stopping_ = true;
    client = client_;
  }
  // The close result is ignored here; finish records its own close error.
  if (client) (void)client->Close();
}

Result<std::vector<std::string>> Connection::command(std::string_view line, core::Duration timeout) {
  // After cancellation no exchange is attempted and the device counts as offline.
  if (Cancelled()) return Fail(kDeviceOffline);
  return client_->Command(line, timeout);
}

void Connection::Run() {
  if (Cancelled()) return finish();
  auto opened = OpenPort(port_, log(), mgr_.options_.open);
  if (!opened) {
    if (opened.error().Is(platform::kPermissionDenied)) {
      bool first;
      {
        std::lock_guard lock(mgr_.mu_);
        // insert reports true only the first time a port is added, so permission denials warn once
        // per port and later ones are logged only at debug level.
        first = mgr_.access_warned_.insert(port_).second;
      }
      if (first) log().Warn("serial port access denied", {{"port", port_}, {"error", opened.error()}});
    }
    log().Debug("serial probe failed", {{"port", port_}, {"error", opened.error()}});
    return finish();
  }
  bool stopping;
  {
    // Either an interrupt sees the client and closes it, or it came first and
    // the worker sees that it did.
    std::lock_guard lock(client_mu_);
    client_ = std::move(*opened);
    stopping = stopping_ || Cancelled();
  }
  if (stopping) return finish();
  // The settle pause comes before Discard, so input that arrives while the port settles is thrown
  // away.
  if (!pause(mgr_.options_.timings.settle)) return finish();
  if (auto r = client_->Discard(); !r) {
    log().Debug("serial input reset failed", {{"port", port_}, {"error", r.error()}});
    return finish();
  }
  auto hello = client_->Probe();
  if (!hello) {
    log().Debug("device handshake failed", {{"port", port_}, {"error", hello.error()}});
    return finish();
  }
  // identify registers the device; waitForNormalMode may re-handshake several times before
  // initialization starts.
  if (!identify(*hello) || !waitForNormalMode(*hello)) return finish();
  // A failed initialization leaves the state "degraded" with the error as detail before the worker
  // finishes.
  if (auto r = initialize(); !r) {
    setState("degraded", r.error().message());
    return finish();
  }
  online_since_ = now();
  {
    std::lock_guard lock(mgr_.mu_);
    // Resets the failure count, so the next backoff in finish starts again at one second.
    mgr_.attempts_[port_] = 0;
  }
  setState("online", "");
  serve();
  finish();
}

bool Connection::identify(const HelloInfo& hello) {
  // The status fields and the registries are written under one lock. A device counts as a
  // duplicate only when another connection is registered under its ID, and the capacity check
  // applies only to devices that are not duplicates.
  std::unique_lock lock(mgr_.mu_);
  if (Cancelled()) return false;
  status.DeviceID = hello.DeviceID;
  status.Model = hello.Model;
  status.Firmware = hello.Firmware;
  status.MaxSessions = hello.MaxSessions;
  status.MaxUsageEntries = hello.MaxUsageEntries;
  device_id_ = hello.DeviceID;
  const auto registered = mgr_.by_id_.find(device_id_);
  const bool duplicate = registered != mgr_.by_id_.end() && registered->second.get() != this;
  const bool full = !duplicate && std::ssize(mgr_.by_id_) >= kMaxOnlineDevices;
  if (!duplicate && !full) {
    mgr_.by_id_[device_id_] = shared_from_this();
    mgr_.rememberLocked(*this);
  }
  // Unlocked before logging and setState, because setState takes the manager's mutex itself and
  // std::mutex cannot be locked twice by one thread.
  lock.unlock();
  log().Info("device discovered",
             {{"device_id", device_id_},
              {"port", port_},
              {"model", hello.Model},
              {"firmware", hello.Firmware},
              {"sessions", hello.MaxSessions}});
  if (duplicate) {
    log().Warn("duplicate device ID", {{"device_id", device_id_}, {"port", port_}});
    setState("conflict", "duplicate device ID");
    return false;
  }
  if (full) {
    setState("capacity_reached", "online device limit reached");
    return false;
  }
  return true;
}

bool Connection::waitForNormalMode(HelloInfo& hello) {
  // Re-handshakes every factory_retry until the device leaves FACTORY mode; a failed handshake or
  // a different device ID on the port ends the worker.
  while (hello.Mode == "FACTORY") {
    setState("factory", "switch device to NORMAL mode after factory testing");
    if (!pause(mgr_.options_.timings.factory_retry)) return false;
    auto again = client_->Handshake();
    if (!again || again->DeviceID != device_id_) return false;
    hello = std::move(*again);
  }
  return true;
}

void Connection::serve() {
  const auto period = mgr_.options_.timings.tick;
  auto tick = SteadyClock::now() + period;
  const auto state = [this] {
    std::lock_guard lock(mgr_.mu_);
    return status.State;
  };
  for (;;) {
    service::Change change;
    Job job;
    switch (next(tick, change, job)) {
      case Next::kStop:
        return;
      case Next::kChange: {
        // Notices are dropped unless the state is "online".
        if (state() != "online") break;
        // Notices that arrived together share one reconcile; their alerts
        // follow it, so each finds the entries it is about already written.
        std::vector<service::Change> batch{std::move(change)};
        {
          std::lock_guard lock(inbox_mu_);
          while (!changes_.empty()) {
            batch.push_back(std::move(changes_.front()));
            changes_.pop_front();
          }
        }
        // A failed reconcile leaves the state "degraded" and returns, and Run's finish then closes
        // the port.
        if (auto r = reconcile(); !r) return setState("degraded", r.error().message());
        for (const auto& c : batch) {
          // Notices older than the moment the device went online are skipped, since
          // initialization's full sync already covers them.
          if (c.At < online_since_) continue;
          sendEvent(c);
        }
        break;
      }
      case Next::kJob: {
        handleJob(job);
        // job_pending is cleared under the manager's mutex; a job that left the device degraded
        // ends serving.
        std::lock_guard lock(mgr_.mu_);
        job_pending = false;
        if (status.State == "degraded") return;
        break;
      }
      case Next::kTick: {
        // The next tick follows the previous one, not now, but never falls behind now. With a
        // period of 1s and a tick due at 10s handled at 13.5s, the tick becomes 13.5s and fires at
        // once, then 14.5s: one catch-up tick instead of three.
        tick = std::max(tick + period, SteadyClock::now());
        if (state() != "online") break;
        if (auto r = reconcile(); !r) return setState("degraded", r.error().message());
        // Audits run at most once a minute, after the reconcile of the same tick.
        if (now().Sub(last_audit_) > kAuditInterval) {
          if (auto r = audit(); !r) return setState("degraded", r.error().message());
        }
        if (auto r = refreshClock(); !r) return setState("degraded", r.error().message());
        // Reconcile, audit and the clock check run on every online tick; the heartbeat is sent
        // only when its interval has passed.
        if (now().Sub(last_ping_) < kPingInterval) break;
        if (auto r = ping(); !r) {
          ++ping_failures_;
          log().Debug("device heartbeat failed",
                      {{"device_id", device_id_}, {"failures", ping_failures_}, {"error", r.error()}});
          // After the third consecutive failure the state becomes "offline" and serving ends.
          if (ping_failures_ >= kMaxPingFailures) return setState("offline", r.error().message());
        } else {
          ping_failures_ = 0;
        }
        break;
      }
    }
  }
}

void Connection::setState(const std::string& state, const std::string& detail) {
  // Once cancelled, the state is left untouched so a stopping worker does not overwrite what
  // finish and the manager record.
  if (Cancelled()) return;
  std::string previous;
  {
    std::lock_guard lock(mgr_.mu_);
    previous = status.State;
    status.State = state;
    status.Error = detail;
    mgr_.rememberLocked(*this);
  }
  // Repeating the same state with no detail is stored but not logged.
  if (previous == state && detail.empty()) return;
  std::vector<plainlog::Attr> attrs;
  if (!device_id_.empty()) attrs.push_back({"device_id", device_id_});
  attrs.push_back({"port", port_});
  attrs.push_back({"from", previous});
  attrs.push_back({"to", state});
  if (!detail.empty()) attrs.push_back({"detail", detail});
  log().Log(state == "degraded" ? plainlog::kWarn : plainlog::kInfo, "device state changed", attrs);
}

void Connection::finish() {
  // The client is moved out under client_mu_, so an Interrupt arriving later finds none to close.
  cancel_.request_stop();
  std::shared_ptr<AtClient> client;
  {
    std::lock_guard lock(client_mu_);
    stopping_ = true;
    client = std::move(client_);
  }
  std::optional<Error> close_error;
  if (client) {
    if (auto r = client->Close(); !r) close_error = r.error();
  }

  std::deque<Job> left;
  bool owned = false;
  std::int64_t backoff_sec = 0;
  std::string previous;
  std::optional<std::string> released_by;  // the id of a pause this worker held
  {
    std::lock_guard lock(mgr_.mu_);
    // The port entry is removed only if it still points at this connection; owned records that,
    // and backoff and the offline log depend on it.
    if (auto it = mgr_.by_port_.find(port_); it != mgr_.by_port_.end() && it->second.get() == this) {
      mgr_.by_port_.erase(it);
      owned = true;
    }
    job_pending = false;
    {
      // Taken under the manager's mutex, which every offer of a job holds:
      // nothing is queued after this.
      std::lock_guard inbox(inbox_mu_);
      left.swap(jobs_);
      changes_.clear();
    }
    // A retry is scheduled only when this worker owned the port and no pause is held for it.
    const auto pause = mgr_.paused_.find(port_);
    if (owned && pause == mgr_.paused_.end()) {
      const int attempts = ++mgr_.attempts_[port_];
      // Backoff doubles with each failed attempt and is capped at 16 seconds: attempts 1, 2, 3, 4
      // and 5 or more give 1s, 2s, 4s, 8s and 16s. A later retry_after_ wins over it.
      core::Time next = now().Add(std::chrono::seconds(1LL << std::min(attempts - 1, 4)));
      if (retry_after_ > next) next = retry_after_;
      mgr_.next_attempt_[port_] = next;
      backoff_sec = std::chrono::duration_cast<std::chrono::seconds>(next.Sub(now())).count();
    }
    previous = status.State;
    if (!device_id_.empty()) {
      // Only a registry entry pointing at this connection is removed, and only then is its status
      // set to "offline".
      if (auto it = mgr_.by_id_.find(device_id_); it != mgr_.by_id_.end() && it->second.get() == this) {
        mgr_.by_id_.erase(it);
        status.State = "offline";
        mgr_.rememberLocked(*this);
      }
    }
    // released_by is set only when the pause on this port was taken by this worker.
    if (pause != mgr_.paused_.end() && pause->second.worker.get() == this) released_by = pause->second.id;
    {
      std::lock_guard inbox(inbox_mu_);
      // done_ and the close error are published together, so a waiter that sees done_ also sees
      // the close error.
      done_ = true;
      close_error_ = close_error;
    }
  }
  // Wakes WaitFinished callers and anything still blocked on the inbox condition.
  inbox_cv_.notify_all();

  // Each job left in the queue has its upgrade record marked cancelled under the manager's mutex,
  // and each reply channel receives kDeviceOffline and is closed.
  for (auto& job : left) {
    if (job.upgrade) {
      job.upgrade->cancel.request_stop();
      std::lock_guard lock(mgr_.mu_);
      job.upgrade->operation.Phase = "cancelled";
      job.upgrade->operation.Error = "device disconnected before upgrade started";
      job.upgrade->operation.UpdatedAt = now();
    }
    if (!job.reply) continue;
    (void)job.reply->TrySend(Fail(kDeviceOffline));
    job.reply->Close();
  }
  log().Debug("device connection closed", {{"port", port_}, {"device_id", device_id_}, {"backoff_sec", backoff_sec}});
  // Only one closing message is logged: a released pause, else a close failure, else the offline
  // transition of an identified device this worker owned that was not already offline.
  if (released_by && !close_error) {
    log().Info("device released", {{"device_id", *released_by}, {"port", port_}});
  } else if (close_error) {
    log().Warn("device serial close failed", {{"port", port_}, {"error", *close_error}});
  } else if (owned && !device_id_.empty() && previous != "offline") {
    log().Info("device state changed",
               {{"device_id", device_id_},
                {"port", port_},
                {"from", previous},
                {"to", "offline"},
                {"reason", "connection_closed"}});
  }
}

// ---- bringing the device up ----

Result<void> Connection::initialize() {
  // Only the clock, the full sync and the battery sync can fail initialization. Setting queries
  // and capability queries are only logged, and capability errors from a device lacking the
  // feature are not logged at all.
  log().Info("device initializing", {{"device_id", device_id_}});
  DV_TRY(syncTime());
  DV_TRY(fullSync());
  static constexpr std::pair<const char*, const char*> kSettings[] = {
      {"tft_brightness", "TFTBRIGHT"}, {"led_brightness", "LEDBRIGHT"}, {"rotation", "TFTROTATE"}};
  for (const auto& [setting, cmd] : kSettings) {
    if (auto r = querySetting(setting, cmd); !r) {
      log().Warn("device setting query failed", {{"device_id", device_id_}, {"setting", setting}, {"error", r.error()}});
    }
  }
  // The four capability queries are called through pointers to members, in this order.
  for (auto query : {&Connection::queryClockTheme, &Connection::queryClockRGB, &Connection::queryOTA,
                     &Connection::queryBattery}) {
    if (auto r = (this->*query)(); !r && !LacksFeature(r.error())) {
      log().Warn("device capability query failed", {{"device_id", device_id_}, {"error", r.error()}});
    }
  }
  DV_TRY(syncBattery(true));
  // Counting from now makes the first heartbeat wait a full interval after initialization.
  last_ping_ = now();
  log().Info("device ready", {{"device_id", device_id_}});
  return {};
}

Result<void> Connection::querySetting(const std::string& setting, std::string_view cmd) {
  auto lines = command(fmt::format("AT+{}?", cmd));
  if (!lines) return Fail(lines.error());
  // The value is stored under the caller's setting name, and the settings map is created on first
  // use.
  auto value = CheckSetting(*lines, cmd);
  if (!value) return Fail(value.error());
  {
    std::lock_guard lock(mgr_.mu_);
    if (!status.Settings) status.Settings.emplace();
    (*status.Settings)[setting] = *value;
    mgr_.rememberLocked(*this);
  }
  log().Debug("device setting read", {{"device_id", device_id_}, {"setting", setting}, {"value", *value}});
  return {};
}

Result<void> Connection::ping() {
  // Recorded before the exchange, so failed heartbeats are also spaced by kPingInterval.
  last_ping_ = now();
  const std::string nonce = RandomHex(4);
  auto lines = command("AT+PING=" + nonce, kPingTimeout);
  if (!lines) return Fail(lines.error());
  // The reply must carry back the random nonce that was sent.
  DV_TRY(CheckPong(*lines, nonce));
  std::lock_guard lock(mgr_.mu_);
  status.LastHeartbeatAt = now();
  mgr_.rememberLocked(*this);
  return {};
}

Result<void> Connection::syncTime() {
  // Each attempt sends the host time in milliseconds and the zone offset. An exchange or parse
  // failure returns at once; only a clock outside tolerance is retried, up to three times.
  for (int attempt = 0; attempt < kClockAttempts; ++attempt) {
    const core::Time t0 = now();
    auto zone = mgr_.hostLocation();
    const int offset = HostTimezone::OffsetMinutes(t0, *zone);
    auto lines = command(fmt::format("AT+TIME={},{}", UnixMillis(t0), offset));
    const core::Time t1 = now();
    if (!lines) return Fail(lines.error());
    auto device_ms = CheckTime(*lines, offset);
    if (!device_ms) return Fail(device_ms.error());
    // With t0 at 1000 ms and t1 at 1040 ms, mid is 1020, and any device time from 920 to 1120 is
    // accepted.
    const std::int64_t mid = UnixMillis(t0.Add(t1.Sub(t0) / 2));
    // Compared without subtracting: the device's number may be anything.
    if (*device_ms < mid - kClockTolerance || *device_ms > mid + kClockTolerance) continue;
    // These three values are what refreshClock compares against.
    last_time_ = t1;
    last_location_ = std::move(zone);
    last_offset_ = offset;
    return {};
  }
  return Fail("device clock synchronization exceeded 100ms tolerance");
}

Result<void> Connection::refreshClock() {
  const core::Time t = now();
  auto zone = mgr_.hostLocation();
  // The zone handles are compared as pointers. A resync also happens when the offset changes, for
  // example at a daylight saving shift.
  if (t.Sub(last_time_) <= kClockResync && zone == last_location_ &&
      HostTimezone::OffsetMinutes(t, *zone) == last_offset_) {
    return {};
  }
  DV_TRY(syncTime());
  // A clock resync forces a usage sync afterwards.
  return syncUsage(true, std::nullopt);
}

// ---- requests ----

void Connection::handleJob(Job& job) {
  // The guard runs first, and its error skips the job. Settings jobs write and then read the value
  // back so status shows what the device holds. Job errors leave the state "online" with the error
  // as detail.
  Result<void> result;
  if (Cancelled()) {
    result = Fail(kDeviceOffline);
  } else if (job.guard) {
    result = job.guard();
  }
  if (result && !Cancelled()) {
    if (job.kind == "upgrade" && job.firmware && job.upgrade) {
      runUpgrade(*job.firmware, *job.upgrade);
    } else if (job.kind == "settings") {
      log().Debug("device setting apply", {{"device_id", device_id_}, {"setting", job.setting}, {"value", job.value}});
      const auto cmd = SettingCommand(job.setting).value_or("");
      if (auto r = command(fmt::format("AT+{}={}", cmd, job.value)); !r) {
        result = Fail(r.error());
      } else {
        result = querySetting(job.setting, cmd);
      }
      setState("online", result ? "" : result.error().message());
    } else if (job.kind == "show_info") {
      auto r = command(fmt::format("AT+SHOWINFO={}", job.value));
      if (!r) result = Fail(r.error());
      setState("online", result ? "" : result.error().message());
    } else if (job.kind == "clock_theme" || job.kind == "clock_rgb") {
      log().Debug("device clock color apply", {{"device_id", device_id_}, {"setting", job.kind}});
      const bool rgb = job.kind == "clock_rgb";
      auto r = command(fmt::format("AT+{}={}", rgb ? "CLOCKRGB" : "CLOCKTHEME", job.text));
      if (!r) {
        result = Fail(r.error());
      } else {
        // After a change of theme or colour, both are read back, the colour only for "clock_rgb".
        result = queryClockTheme();
        if (result && rgb) result = queryClockRGB();
      }
      setState("online", result ? "" : result.error().message());
    }
  }
  // An upgrade job that failed before running gets its record closed as cancelled here.
  if (job.upgrade && !result) {
    // Never begun: the record ends here.
    job.upgrade->cancel.request_stop();
    upgradeProgress(*job.upgrade, "cancelled", 0, &result.error());
    job.upgrade->follows_connection.reset();
  }
  // The reply receives exactly one result and is then closed.
  if (job.reply) {
    (void)job.reply->TrySend(std::move(result));
    job.reply->Close();
  }
}

// ---- capabilities ----

Result<void> Connection::queryClockTheme() {
  auto lines = command("AT+CLOCKTHEME?");
  if (!lines) return Fail(lines.error());
  auto theme = CheckClockTheme(*lines);
  if (!theme) return Fail(theme.error());
  std::lock_guard lock(mgr_.mu_);
  status.ClockTheme = *theme;
  mgr_.rememberLocked(*this);
  return {};
}

Result<void> Connection::queryClockRGB() {
  auto lines = command("AT+CLOCKRGB?");
  if (!lines) {
    // Clears the colour from status when the device lacks the feature; the error is still returned
    // for the caller to classify.
    if (LacksFeature(lines.error())) {
      std::lock_guard lock(mgr_.mu_);
      status.ClockRGB.reset();
      mgr_.rememberLocked(*this);
    }
    return Fail(lines.error());
  }
  auto rgb = CheckClockRGB(*lines);
  if (!rgb) return Fail(rgb.error());
  std::lock_guard lock(mgr_.mu_);
  status.ClockRGB = ClockRGB{(*rgb)[0], (*rgb)[1], (*rgb)[2]};
  mgr_.rememberLocked(*this);
  return {};
}

Result<void> Connection::queryOTA() {
  auto lines = command("AT+OTA?");
  if (!lines) return Fail(lines.error());
  auto ota = ParseOTA(*lines);
  if (!ota) return Fail(ota.error());
  std::lock_guard lock(mgr_.mu_);
  status.OTA = std::move(*ota);
  mgr_.rememberLocked(*this);
  return {};
}

Result<void> Connection::queryBattery() {
  // Batteries stay unsupported unless the capability check passes, and the last line is cleared so
  // the next sync always sends.
  battery_supported_ = false;
  auto lines = command("AT+BATTERY?");
  if (!lines) return Fail(lines.error());
  DV_TRY(CheckBatteryCapability(*lines));
  battery_supported_ = true;
  last_battery_.clear();
  last_battery_sync_ = {};
  return {};
}

Result<void> Connection::syncBattery(bool force) {
  if (!battery_supported_) return {};
  PeripheralSource source;
  {
    std::lock_guard lock(mgr_.mu_);
    // The source function is copied under the manager's mutex and called outside it.
    source = mgr_.peripherals_;
  }
  const std::string line = BatteryCommand(mgr_.epoch_, source ? source() : std::vector<Peripheral>{});
  // An unchanged line is resent only after kBatteryRepeat has passed, unless forced.
  if (!force && line == last_battery_ && now().Sub(last_battery_sync_) < kBatteryRepeat) return {};
  auto r = command(line);
  if (!r) return Fail(r.error());
  last_battery_ = line;
  last_battery_sync_ = now();
  return {};
}

}  // namespace dv::device
