/*
 * Keeps the set of device connections for the selected serial ports and answers the panel and user
 * requests about them. Run calls scan at each scan interval or on wake. Each scan lists the
 * present ports, interrupts connections whose port has vanished, and starts a Connection worker
 * for each selected, present, free port that passes the capacity and backoff checks. Shared state
 * lives under mu_: ports by owner and by device id, pauses, last known statuses, upgrades and
 * retry times. A pause, made by Eject or by deselecting a port, keeps that port from being probed
 * until its worker has finished. It ends on port removal, on deselection once the port is scanned,
 * or on Reconnect. A forwarder thread passes session changes to every connection.
 */
#include "device/manager.h"

#include <algorithm>

#include "device/connection.h"
#include "device/ports.h"
#include "device/timezone.h"

namespace dv::device {
namespace {

using SteadyClock = std::chrono::steady_clock;

Error WaitError(const Wait& wait) {
  // A stop requested on the caller's token means the caller cancelled; otherwise the wait ran out
  // of time.
  return wait.stop.stop_requested() ? Error(kWaitCancelled) : Error(kWaitTimedOut);
}

}  // namespace

// ---- pauses ----

bool Manager::Pause::Finished() const { return !worker || worker->Finished(); }

std::optional<Error> Manager::Pause::CloseError() const {
  // A pause without a worker, or one whose worker still runs, reports no close error yet.
  if (!worker || !worker->Finished()) return std::nullopt;
  return worker->CloseError();
}

// Caller holds mu_. This first tries the pause on the port of the live connection with this id,
// then searches every pause, which finds a pause whose connection has left by_id_.
Manager::Pause* Manager::pauseOfLocked(const std::string& id) {
  if (auto c = by_id_.find(id); c != by_id_.end()) {
    if (auto p = paused_.find(c->second->port()); p != paused_.end() && p->second.id == id) return &p->second;
  }
  for (auto& [port, pause] : paused_) {
    if (pause.id == id) return &pause;
  }
  return nullptr;
}

// ---- life ----

Manager::Manager(SessionSource sessions, UsageSource usage, plainlog::Logger logger, ManagerOptions options)
    : sessions_(std::move(sessions)), usage_(std::move(usage)), logger_(std::move(logger)), options_(std::move(options)) {
  // By default every selected port is a candidate.
  if (!options_.discover) options_.discover = [](const std::vector<std::string>& s) { return Result<std::vector<std::string>>(s); };
  if (!options_.location) {
    // The shared_ptr lets every copy of the lambda use the same HostTimezone.
    auto host = std::make_shared<HostTimezone>();
    options_.location = [host](core::Time t) { return host->At(t); };
  }
  if (!options_.clock) options_.clock = core::Time::Now;
}

Result<std::shared_ptr<Manager>> Manager::New(SessionSource sessions,
                                              UsageSource usage,
                                              plainlog::Logger logger,
                                              const std::vector<std::string>& ports,
                                              ManagerOptions options) {
  std::shared_ptr<Manager> m(new Manager(std::move(sessions), std::move(usage), std::move(logger), std::move(options)));
  // 16 random bytes give a 32-digit epoch. subscribe runs before New returns, so forwardChanges
  // finds a queue once Run starts.
  m->epoch_ = RandomHex(16);
  m->ports_ = device::SelectedPorts(ports);
  m->subscribe();
  return m;
}

Manager::~Manager() {
  std::lock_guard lock(subscription_mu_);
  if (subscription_.cancel) subscription_.cancel();
}

void Manager::subscribe() {
  std::lock_guard lock(subscription_mu_);
  // The old subscription is cancelled before it is replaced. Without a subscribe function the
  // Subscription is empty, and forwardChanges returns on its empty queue.
  if (subscription_.cancel) subscription_.cancel();
  subscription_ = sessions_.subscribe ? sessions_.subscribe() : service::Subscription{};
}

void Manager::forwardChanges(std::stop_token stop) {
  while (!stop.stop_requested()) {
    service::ChangeQueue queue;
    {
      std::lock_guard lock(subscription_mu_);
      // The queue is copied under the lock so Receive can block without holding it, and subscribe
      // may replace the subscription meanwhile.
      queue = subscription_.queue;
    }
    if (!queue) return;
    auto change = queue->Receive(stop);
    if (!change) {
      // Closed (the source drops readers that fall behind): subscribe again.
      if (!stop.stop_requested()) subscribe();
      continue;
    }
    // Each change goes to every connection under mu_; a connection that refuses it is ignored.
    std::lock_guard lock(mu_);
    for (auto& [port, c] : by_port_) (void)c->OfferChange(*change);
  }
}

void Manager::wake() {
  {
    std::lock_guard lock(wake_mu_);
    // The flag is set under the lock before notifying, so a wake that comes while scan runs is not
    // lost: Run's wait predicate sees it at once.
    wake_pending_ = true;
  }
  wake_cv_.notify_all();
}

void Manager::Run(std::stop_token stop) {
  std::jthread forwarder([this](std::stop_token s) { forwardChanges(s); });
  for (;;) {
    scan(stop);
    std::unique_lock lock(wake_mu_);
    // The wait ends at the scan interval, on stop, or on wake. The flag is cleared after each
    // wait, so several wakes during one scan cause one extra scan.
    wake_cv_.wait_for(lock, stop, options_.timings.scan, [this] { return wake_pending_; });
    wake_pending_ = false;
    if (stop.stop_requested()) break;
  }
  // The forwarder is stopped and joined before shutdown, so no change reaches connections that are
  // being shut down.
  forwarder.request_stop();
  forwarder.join();
  shutdown();
}

void Manager::shutdown() {
  std::vector<std::shared_ptr<Connection>> running;
  {
    std::lock_guard lock(mu_);
    // Once closing_ is set, the connections are copied and then interrupted outside mu_, and every
    // one is waited for before the downloads and workers.
    closing_ = true;
    for (auto& [port, c] : by_port_) running.push_back(c);
  }
  for (auto& c : running) c->Interrupt();
  for (auto& c : running) c->WaitFinished({});
  {
    // Downloads follow their connections' cancellation, so they end soon.
    std::unique_lock lock(mu_);
    // downloads_ is counted under mu_. This waits until it reaches zero, and only then are the
    // worker threads joined.
    downloads_done_.wait(lock, [this] { return downloads_ == 0; });
  }
  workers_.JoinAll();
  std::lock_guard lock(subscription_mu_);
  if (subscription_.cancel) subscription_.cancel();
  subscription_ = {};
}

// ---- scanning ----

Result<std::vector<std::string>> Manager::presentPorts(const std::vector<std::string>& selection) const {
  // The list is moved into the probe lambda. The lambdas capture by reference, so PresentPorts
  // must use them only during this call.
  auto listed = options_.list ? options_.list() : Result<std::vector<std::string>>{};
  if (!listed) return Fail(listed.error());
  return PresentPorts(selection,
                      PortProbes{[&]() -> Result<std::vector<std::string>> { return std::move(*listed); },
                                 [&](const std::string& p) { return options_.is_character_device(p); }});
}

// Snapshots the maps under mu_ and enumerates without the lock. It then checks each snapshot entry
// against the current maps, so a connection or pause replaced in the meantime is left alone. It
// returns nothing when enumeration fails, and scan then skips the round.
std::optional<std::vector<std::string>> Manager::refreshPresence() {
  std::map<std::string, std::shared_ptr<Connection>> owners;
  std::map<std::string, Pause> pauses;
  std::vector<std::string> selection;
  {
    std::lock_guard lock(mu_);
    owners = by_port_;
    pauses = paused_;
    selection = ports_;
  }
  auto present = presentPorts(selection);
  if (!present) {
    logger_.Warn("serial presence enumeration failed", {{"error", present.error()}});
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Connection>> vanished;
  std::vector<std::pair<std::string, std::string>> enabled;  // id, port
  {
    std::lock_guard lock(mu_);
    for (auto& [port, c] : owners) {
      const auto it = by_port_.find(port);
      // Only the connection that still owns the port, and that is not already cancelled, is
      // interrupted.
      if (it != by_port_.end() && it->second == c && !c->Cancelled() && !ContainsPort(*present, port)) {
        vanished.push_back(c);
      }
    }
    for (auto& [port, copy] : pauses) {
      const auto it = paused_.find(port);
      if (it == paused_.end() || it->second.worker != copy.worker || it->second.id != copy.id) continue;
      Pause& pause = it->second;
      // absent stays set even if the port comes back, so the pause can still end once its worker
      // finishes.
      if (!ContainsPort(*present, port)) pause.absent = true;
      // A pause ends only after its worker closed the port without error. Attempts and backoff are
      // cleared, so the device is probed at once when it returns.
      if (pause.absent && pause.Finished() && !pause.CloseError()) {
        enabled.emplace_back(pause.id, port);
        paused_.erase(it);
        attempts_.erase(port);
        next_attempt_.erase(port);
      }
    }
  }
  for (auto& c : vanished) c->Interrupt();
  for (auto& [id, port] : enabled) {
    logger_.Info("device reconnect enabled", {{"device_id", id}, {"port", port}, {"reason", "port_removed"}});
  }
  return std::move(*present);
}

void Manager::scan(std::stop_token stop) {
  const auto present = refreshPresence();
  std::vector<std::string> selection;
  {
    std::lock_guard lock(mu_);
    selection = ports_;
  }
  if (selection.empty() || !present) return;
  auto candidates = options_.discover(selection);
  if (!candidates) {
    logger_.Warn("serial enumeration failed", {{"error", candidates.error()}});
    return;
  }
  if (!candidates->empty()) logger_.Debug("serial scan", {{"ports", static_cast<std::int64_t>(candidates->size())}});
  for (const auto& port : *candidates) {
    // A discovered port that is not present is skipped without logging.
    if (!ContainsPort(*present, port)) continue;
    std::shared_ptr<Connection> started;
    const char* skipped = nullptr;
    {
      std::lock_guard lock(mu_);
      // The selection is read again under mu_, because SetPorts may have changed it since the
      // snapshot.
      if (!ContainsPort(ports_, port)) continue;
      // A deselected pause whose worker closed cleanly is dropped here, so a port selected again
      // can be probed. The worker's retry time is carried over only when it is later than the
      // backoff already stored.
      if (auto p = paused_.find(port); p != paused_.end() && p->second.deselected && p->second.Finished() &&
                                      !p->second.CloseError()) {
        if (p->second.worker) {
          // No entry reads as the zero time, which any retry time is after.
          const core::Time retry = p->second.worker->RetryAfter();
          if (auto n = next_attempt_.find(port); n == next_attempt_.end() || n->second < retry) {
            if (!retry.IsZero()) next_attempt_[port] = retry;
          }
        }
        paused_.erase(p);
      }
      // Checked under mu_ before anything is registered, so after a stop no new connection starts.
      if (stop.stop_requested()) return;
      // The checks run in a fixed order: paused ports first, then owned ports, then the
      // kMaxConnections limit, then backoff. Each skip names the first check that failed.
      if (paused_.contains(port)) {
        skipped = "released";
      } else if (by_port_.contains(port)) {
        skipped = "busy";
      } else if (std::ssize(by_port_) >= kMaxConnections) {
        skipped = "connection_capacity";
      } else if (auto n = next_attempt_.find(port); n != next_attempt_.end() && options_.clock() < n->second) {
        skipped = "backoff";
      } else {
        started = std::make_shared<Connection>(*this, port);
        // The connection is registered in by_port_ before its worker starts, so the next scan
        // reports the port as busy.
        by_port_[port] = started;
      }
    }
    if (skipped) {
      logger_.Debug("serial probe skipped", {{"port", port}, {"reason", skipped}});
      continue;
    }
    logger_.Info("device probe started", {{"port", port}});
    workers_.Start([started] { started->Run(); });
  }
}

// ---- what the panel reads ----

void Manager::rememberLocked(const Connection& c) {
  // Caller holds mu_. Only the connection that currently owns both the device id and the port may
  // update history. The stored copy drops the port, firmware update and upgrade state, so a
  // history record never shows a port or an upgrade.
  const std::string& id = c.status.DeviceID;
  if (id.empty()) return;
  if (auto r = by_id_.find(id); r != by_id_.end() && r->second.get() != &c) return;
  if (auto o = by_port_.find(c.port()); o != by_port_.end() && o->second.get() != &c) return;
  Status record = c.status;
  record.Port.clear();
  record.FirmwareUpdate.reset();
  record.Upgrade.reset();
  history_[id] = std::move(record);
}

std::vector<Status> Manager::List() {
  std::lock_guard lock(mu_);
  std::vector<Status> out;
  // A known device's live status replaces its history record, and a live device without history is
  // added after.
  for (const auto& [id, record] : history_) {
    const auto c = by_id_.find(id);
    out.push_back(c != by_id_.end() ? c->second->status : record);
  }
  for (const auto& [id, c] : by_id_) {
    if (!history_.contains(id)) out.push_back(c->status);
  }
  for (Status& s : out) {
    if (const Pause* pause = pauseOfLocked(s.DeviceID)) {
      // pauseOfLocked returns a pointer into paused_, so comparing addresses finds that pause's
      // port.
      const auto port = std::find_if(paused_.begin(), paused_.end(), [&](const auto& e) { return &e.second == pause; });
      s.Port = port->first;
      s.State = "ejecting";
      s.Error.clear();
      // While the worker runs, the device reads as "ejecting". When it has finished, a close error
      // is shown; otherwise a deselected port reads as "offline" without a port, and an ejected
      // one as "released".
      if (pause->Finished()) {
        if (auto err = pause->CloseError()) {
          s.Error = "could not close serial port: " + err->message();
        } else if (pause->deselected) {
          s.Port.clear();
          s.State = "offline";
        } else {
          s.State = "released";
        }
      }
    }
    if (auto u = upgrades_.find(s.DeviceID); u != upgrades_.end()) {
      s.Upgrade = u->second->operation;
      // An upgrade in any phase before the final ones shows as "upgrading", whatever the
      // connection reports.
      if (!FinalPhase(u->second->operation.Phase)) s.State = "upgrading";
    }
    s.FirmwareUpdate = firmwareViewLocked(s);
  }
  std::sort(out.begin(), out.end(), [](const Status& a, const Status& b) { return a.DeviceID < b.DeviceID; });
  return out;
}

std::vector<std::string> Manager::SelectedPorts() {
  std::lock_guard lock(mu_);
  return ports_;
}

PortSnapshot Manager::Ports() {
  PortSnapshot snap;
  const auto selection = SelectedPorts();
  std::vector<std::string> present;
  if (auto listed = presentPorts(selection)) {
    present = std::move(*listed);
  } else {
    // The snapshot is still built with no ports present, so every selected port shows Present
    // false.
    snap.Error = "could not enumerate serial ports: " + listed.error().message();
  }
  std::lock_guard lock(mu_);
  snap.SelectedPorts = ports_;
  std::vector<std::string> names = present;
  names.insert(names.end(), ports_.begin(), ports_.end());
  // Ports that are present but not selected are listed too, in the "idle" state.
  for (const auto& name : device::SelectedPorts(names)) {
    SerialPortStatus p{.Name = name,
                       .Present = ContainsPort(present, name),
                       .Selected = ContainsPort(ports_, name),
                       .State = {},
                       .Error = {}};
    p.State = p.Selected ? "waiting" : "idle";
    if (auto c = by_port_.find(name); c != by_port_.end()) {
      p.State = c->second->status.State;
      p.Error = c->second->status.Error;
    }
    // A pause overrides the connection's state, as List does, except that a deselected pause still
    // reads "released" here.
    if (auto pause = paused_.find(name); pause != paused_.end()) {
      p.State = "ejecting";
      if (pause->second.Finished()) {
        if (auto err = pause->second.CloseError()) {
          p.Error = "could not close serial port: " + err->message();
        } else {
          p.State = "released";
        }
      }
    }
    snap.Ports.push_back(std::move(p));
  }
  std::sort(snap.Ports.begin(), snap.Ports.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return snap;
}

// ---- what the user asks for ----

Result<void> Manager::SetPorts(const Wait& wait, const std::vector<std::string>& ports) {
  std::vector<std::shared_ptr<Connection>> released;
  std::vector<std::shared_ptr<Connection>> waited;
  {
    std::lock_guard lock(mu_);
    const auto old = ports_;
    ports_ = device::SelectedPorts(ports);
    for (const auto& name : ports_) {
      if (ContainsPort(old, name)) continue;
      attempts_.erase(name);
      next_attempt_.erase(name);
    }
    for (auto& [port, c] : by_port_) {
      if (ContainsPort(ports_, port)) continue;
      if (!paused_.contains(port)) {
        paused_[port] = Pause{.id = c->status.DeviceID, .worker = c, .absent = false, .deselected = true};
        released.push_back(c);
      }
      waited.push_back(c);
    }
    for (auto& [port, pause] : paused_) {
      if (ContainsPort(ports_, port) || !pause.worker) continue;
      if (std::find(waited.begin(), waited.end(), pause.worker) == waited.end()) waited.push_back(pause.worker);
    }
  }
  for (auto& c : released) c->Interrupt();
  logger_.Info("serial port selection changed", {{"selected", static_cast<std::int64_t>(ports.size())}});
  wake();
  // Waiting starts only after mu_ is released and a scan is woken. The first worker that does not
  // finish in time ends the call with the wait error.
  for (auto& c : waited) {
    if (!c->WaitFinished(wait)) return Fail(WaitError(wait));
  }
  for (auto& c : waited) {
    // Close errors are read only after every worker has finished, and the first one found is
    // returned.
    if (auto err = c->CloseError()) return Fail(err->Wrap("close deselected serial port"));
  }
  return {};
}

Result<void> Manager::Eject(const Wait& wait, const std::string& id) {
  std::shared_ptr<Connection> worker;
  std::shared_ptr<Connection> interrupt;
  {
    std::lock_guard lock(mu_);
    const auto c = by_id_.find(id);
    // An eject is refused while an upgrade is active.
    if (upgradeActiveLocked(id)) return Fail(kDeviceNotReady);
    // A device that is already paused is not interrupted again; the call waits for its worker, and
    // a pause without a worker returns at once.
    if (Pause* pause = pauseOfLocked(id)) {
      worker = pause->worker;
    } else {
      // An id found only in history is offline; an id found nowhere is unknown.
      if (c == by_id_.end()) return Fail(history_.contains(id) ? kDeviceOffline : kUnknownDevice);
      auto& conn = c->second;
      const auto owner = by_port_.find(conn->port());
      // The connection must still own its port and have no pause, or the device is not ready to
      // eject.
      if (owner == by_port_.end() || owner->second != conn || paused_.contains(conn->port())) {
        return Fail(kDeviceNotReady);
      }
      paused_[conn->port()] = Pause{.id = id, .worker = conn, .absent = false, .deselected = false};
      logger_.Info("device release requested", {{"device_id", id}, {"port", conn->port()}});
      worker = interrupt = conn;
    }
  }
  if (interrupt) interrupt->Interrupt();
  if (!worker) return {};
  if (!worker->WaitFinished(wait)) return Fail(WaitError(wait));
  if (auto err = worker->CloseError()) return Fail(err->Wrap("close device serial port"));
  return {};
}

Result<void> Manager::Reconnect(const std::string& id) {
  std::vector<std::string> cleared;
  {
    std::lock_guard lock(mu_);
    const auto c = by_id_.find(id);
    if (upgradeActiveLocked(id)) return Fail(kDeviceNotReady);
    if (!history_.contains(id) && c == by_id_.end()) return Fail(kUnknownDevice);
    // Refused while any pause of this device still has a running worker or one that failed to
    // close. Otherwise a cleared port would be probed while the old worker still held it.
    for (const auto& [port, pause] : paused_) {
      if (pause.id == id && pause.worker && (!pause.worker->Finished() || pause.worker->CloseError())) {
        return Fail(kDeviceNotReady);
      }
    }
    const core::Time now = options_.clock();
    for (auto it = paused_.begin(); it != paused_.end();) {
      if (it->second.id != id) {
        ++it;
        continue;
      }
      const std::string port = it->first;
      attempts_.erase(port);
      next_attempt_.erase(port);
      // The cleared attempts give way to the worker's own retry time when it lies in the future,
      // so Reconnect does not skip a wait that worker asked for.
      if (it->second.worker && it->second.worker->RetryAfter() > now) {
        next_attempt_[port] = it->second.worker->RetryAfter();
      }
      cleared.push_back(port);
      it = paused_.erase(it);
    }
  }
  for (const auto& port : cleared) {
    logger_.Info("serial port pause cleared", {{"device_id", id}, {"port", port}, {"reason", "user_request"}});
  }
  // The call succeeds and wakes a scan even when the device had no pause.
  logger_.Info("device reconnect enabled", {{"device_id", id}, {"reason", "user_request"}});
  wake();
  return {};
}

Result<void> Manager::queue(const std::string& id, Job job) {
  std::lock_guard lock(mu_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(kDeviceOffline);
  Connection& c = *it->second;
  // A job is taken only for an online device that is not paused, is not upgrading, and has no job
  // pending. This keeps one job per connection at a time.
  if (paused_.contains(c.port()) || upgradeActiveLocked(id) || c.job_pending || c.status.State != "online") {
    return Fail(kDeviceNotReady);
  }
  if (job.kind == "clock_theme" && c.status.ClockTheme.empty()) return Fail(kFeatureUnsupported);
  // An RGB job, or the CUSTOM theme, needs a device that reported ClockRGB.
  if ((job.kind == "clock_rgb" || (job.kind == "clock_theme" && job.text == "CUSTOM")) && !c.status.ClockRGB) {
    return Fail(kFeatureUnsupported);
  }
  if (!c.OfferJob(std::move(job))) return Fail(kDeviceNotReady);
  // job_pending is set only after the connection accepted the job.
  c.job_pending = true;
  return {};
}

Result<void> Manager::Set(const std::string& id, const std::string& setting, int value) {
  // The value is validated before the device is looked up, so a bad value is reported even for an
  // offline device.
  DV_TRY(ValidateSetting(setting, value));
  return queue(id, Job{.kind = "settings", .setting = setting, .text = {}, .value = value, .firmware = {}, .upgrade = {}, .reply = {}, .guard = {}});
}

Result<void> Manager::ShowInfo(const std::string& id, int seconds) {
  DV_TRY(ValidateInfoSeconds(seconds));
  return queue(id, Job{.kind = "show_info", .setting = {}, .text = {}, .value = seconds, .firmware = {}, .upgrade = {}, .reply = {}, .guard = {}});
}

Result<void> Manager::SetClockTheme(const std::string& id, const std::string& theme) {
  DV_TRY(ValidateClockTheme(theme));
  return queue(id, Job{.kind = "clock_theme", .setting = {}, .text = theme, .value = 0, .firmware = {}, .upgrade = {}, .reply = {}, .guard = {}});
}

Result<void> Manager::SetClockRGB(const std::string& id, const ClockRGB& rgb) {
  DV_TRY(ValidateClockRGB(rgb));
  return queue(id,
               Job{.kind = "clock_rgb",
                   .setting = {},
                   .text = fmt::format("{},{},{}", rgb.R, rgb.G, rgb.B),
                   .value = 0,
                   .firmware = {},
                   .upgrade = {},
                   .reply = {},
                   .guard = {}});
}

bool Manager::upgradeActiveLocked(const std::string& id) const {
  const auto u = upgrades_.find(id);
  return u != upgrades_.end() && !FinalPhase(u->second->operation.Phase);
}

Result<UpgradeOperation> Manager::Upgrade(const std::string& id, std::string image) {
  // The image is checked before mu_ is taken. It moves into the result once and is then shared as
  // const by the job.
  auto parsed = ParseFirmware(std::move(image));
  if (!parsed) return Fail(parsed.error());
  auto firmware = std::make_shared<const Firmware>(std::move(*parsed));
  std::unique_lock lock(mu_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(kDeviceOffline);
  const std::shared_ptr<Connection>& c = it->second;
  if (paused_.contains(c->port()) || c->job_pending || c->status.State != "online" || upgradeActiveLocked(id)) {
    return Fail(kDeviceNotReady);
  }
  if (!c->status.OTA) return Fail(kFeatureUnsupported);
  // The limit is the maximum size the device itself reported in its OTA status.
  if (firmware->Image.size() > c->status.OTA->MaxImageSize) return Fail("firmware exceeds device capacity");
  const std::string& ota = c->status.OTA->State;
  // A new upgrade starts only from the IDLE, FAILED or READY OTA states.
  if (ota != "IDLE" && ota != "FAILED" && ota != "READY") return Fail(kDeviceNotReady);

  const core::Time now = options_.clock();
  auto task = std::make_shared<UpgradeTask>();
  task->operation = UpgradeOperation{.TargetVersion = firmware->Version,
                                     .Phase = "queued",
                                     .Received = 0,
                                     .Size = firmware->Image.size(),
                                     .StartedAt = now,
                                     .UpdatedAt = now,
                                     .Error = {}};
  // The task is linked before the job is offered, so the connection can report the task's progress
  // from its first step.
  c->linkUpgrade(*task);
  if (!c->OfferJob(Job{.kind = "upgrade",
                          .setting = {},
                          .text = {},
                          .value = 0,
                          .firmware = firmware,
                          .upgrade = task,
                          .reply = {},
                          .guard = {}})) {
    // A refused job stops its task, and the task is not recorded in upgrades_, so List never shows
    // it.
    task->cancel.request_stop();
    return Fail(kDeviceNotReady);
  }
  upgrades_[id] = task;
  c->job_pending = true;
  // The operation is copied under mu_, and the log line is written after unlocking.
  UpgradeOperation copy = task->operation;
  lock.unlock();
  logger_.Info("device firmware upgrade requested",
               {{"device_id", id}, {"target_version", copy.TargetVersion}, {"size", copy.Size}});
  return copy;
}

Result<void> Manager::CancelUpgrade(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto u = upgrades_.find(id);
  if (u == upgrades_.end() || FinalPhase(u->second->operation.Phase)) return Fail(kDeviceNotReady);
  const std::string& phase = u->second->operation.Phase;
  // Once committing or restarting, an upgrade can no longer be cancelled.
  if (phase == "committing" || phase == "restarting") return Fail(kDeviceNotReady);
  // This only requests a stop; the connection running the upgrade decides when it ends.
  u->second->cancel.request_stop();
  return {};
}

void Manager::SetPeripherals(PeripheralSource source) {
  std::lock_guard lock(mu_);
  peripherals_ = std::move(source);
}

// ---- shared by the connections ----

std::string Manager::sessionKey(const std::string& identity) {
  std::lock_guard lock(mu_);
  // An identity seen for the first time gets "s" plus Base36 of the next counter value, starting
  // at 1. The key then stays for the Manager's whole life.
  auto [it, added] = session_keys_.try_emplace(identity);
  if (added) it->second = "s" + Base36(++next_key_);
  return it->second;
}

std::string Manager::findSessionKey(const std::string& identity) {
  std::lock_guard lock(mu_);
  const auto it = session_keys_.find(identity);
  // Unlike sessionKey, this never creates a key; it returns an empty string for an unknown
  // identity.
  return it == session_keys_.end() ? std::string() : it->second;
}

std::shared_ptr<const core::Zone> Manager::hostLocation() {
  if (auto zone = options_.location(options_.clock())) return zone;
  // When the location option gives no zone, one default-constructed Zone, made on first use, is
  // shared by every caller.
  static const auto utc = std::make_shared<const core::Zone>();
  return utc;
}

}  // namespace dv::device
