/*
 * Runs the daemon's half of a self-update, with mu_ serialising every public call. Start takes the
 * update lock, writes a "downloading" journal and moves the lock into a worker thread, which waits
 * for the caller's begin signal. It then downloads and verifies the package, builds the
 * transaction folder, launches the updater and polls for its "ready" file before closing the lock.
 * reconcileLocked, run at construction and on each Snapshot, relaunches the updater for
 * interrupted recoverable phases, fails other interrupted ones and deletes the folder of a
 * finished transaction.
 */
#include "update/manager.h"

#include <thread>

#include <fmt/core.h>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/process.h"
#include "update/archive.h"
#include "update/files.h"

namespace dv::update {
namespace fs = std::filesystem;

namespace {

// Only these active phases are resumed by relaunching the updater; an interrupted "downloading" or
// "verifying" is marked failed instead.
bool Recoverable(std::string_view p) {
  return p == phase::kInstalling || p == phase::kRestarting || p == phase::kRecovering;
}

// The message leads with the code's text, e.g. "update conflict: release changed; check again".
Error Conflict(std::string_view why) { return Error(kConflict, fmt::format("{}: {}", kConflict.text, why)); }

}  // namespace

// Whether the API's answer reached the client, so that the hand-over may begin.
struct BeginSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  // Set once by the Begin callback under mu; the worker waits on cv for it.
  bool begun = false;
};

Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (!options.home.is_absolute()) return Fail("update home must be absolute");
  auto health = HealthURL(options.listen);
  if (!health) return Fail(health.error());
  if (!options.releases || !options.service) return Fail("update manager needs a release source and a service");
  std::unique_ptr<Manager> m(new Manager(std::move(options), std::move(*health)));
  // The folder must exist before reconcile, which takes the lock file inside it; mu_ is held
  // because reconcileLocked expects it.
  DV_TRY(PrivateDir(m->folder_));
  std::lock_guard lock(m->mu_);
  DV_TRY(m->reconcileLocked(true));
  return m;
}

// options is moved into options_ first, so the later initialisers read options_; this relies on
// the members' declaration order.
Manager::Manager(ManagerOptions options, std::string health_url)
    : options_(std::move(options)),
      folder_(UpdateFolder(options_.home)),
      health_url_(std::move(health_url)),
      journal_(folder_, options_.logger, options_.clock) {
  view_.CurrentVersion = options_.version;
  view_.Platform = options_.system + "/" + options_.processor;
}

Manager::~Manager() {
  // Stopping first wakes a worker waiting for begin or polling for the acknowledgement, so the
  // join does not wait out those timeouts.
  shutdown_.request_stop();
  workers_.JoinAll();
}

View Manager::Snapshot() {
  std::lock_guard lock(mu_);
  // A failed reconcile is only logged, never shown, and is retried on the next snapshot.
  if (auto reconciled = reconcileLocked(false); !reconciled) {
    options_.logger.Debug("update recovery deferred", {{"error", reconciled.error().message()}});
  }
  return viewLocked();
}

View Manager::viewLocked() {
  View v = view_;
  auto op = journal_.Read();
  // An unreadable journal blocks upgrading, and its error becomes the reason shown.
  if (!op) {
    v.UnsupportedReason = op.error().message();
    v.CanUpgrade = false;
    return v;
  }
  v.Op = std::move(*op);
  {
    core::Limited limited(shutdown_.get_token(), options_.timings.managed);
    if (auto ok = managed(limited.token()); !ok) v.UnsupportedReason = ok.error().message();
  }
  // Upgrading needs a successful check that found a newer release, no unsupported reason and no
  // active operation.
  v.CanUpgrade = v.Available && v.CheckError.empty() && v.UnsupportedReason.empty() && !(v.Op && v.Op->Active());
  return v;
}

Result<void> Manager::managed(std::stop_token stop) {
  if (options_.managed) return options_.managed(std::move(stop));
  const fs::path installed = InstalledPath(options_.home);
  auto running = platform::ExecutablePath();
  auto type = platform::LinkType(installed);
  // Only a daemon running from the installed executable counts; any failure to resolve either path
  // also yields kNotOfficial.
  if (!running || !type || *type != platform::FileType::kRegular || !SamePath(*running, installed)) {
    return Fail(std::string(kNotOfficial));
  }
  return options_.service->Managed(std::move(stop), platform::CurrentPID());
}

std::pair<View, Result<void>> Manager::Check(std::stop_token stop) {
  std::lock_guard guard(mu_);
  auto lock = Acquire(folder_ / "update.lock");
  if (!lock) return {view_, Fail(lock.error())};
  auto op = journal_.Read();
  if (!op) return {view_, Fail(op.error())};
  // An active journal means the updater or a recovery owns the transaction; the cached view is
  // returned unchanged.
  if (*op && (*op)->Active()) return {view_, Fail(Conflict("upgrade recovery required"))};
  auto checked = checkLocked(std::move(stop));
  View v = viewLocked();
  return {std::move(v), std::move(checked)};
}

Result<void> Manager::checkLocked(std::stop_token stop) {
  Result<Release> latest;
  {
    core::Limited limited(std::move(stop), options_.timings.check);
    latest = options_.releases->Latest(limited.token(), options_.system, options_.processor);
  }
  // CheckedAt is set even on failure, while a failure keeps the previous Latest but clears
  // Available.
  view_.CheckedAt = options_.clock();
  Result<int> newer = latest ? CompareStable(latest->Version, options_.version) : Result<int>(Fail(latest.error()));
  if (!newer) {
    view_.CheckError = newer.error().message();
    view_.Available = false;
    return Fail(newer.error());
  }
  view_.Latest = std::move(*latest);
  // E.g. latest "1.3.0" against a running "1.2.4" compares greater than zero, so the release is
  // available.
  view_.Available = *newer > 0;
  view_.CheckError.clear();
  return {};
}

Result<Started> Manager::Start(std::stop_token stop, std::string_view target_version) {
  std::lock_guard guard(mu_);
  auto lock = Acquire(folder_ / "update.lock");
  if (!lock) return Fail(lock.error());
  auto current = journal_.Read();
  if (!current) return Fail(current.error());
  if (*current && (*current)->Active()) return Fail(Conflict("upgrade recovery required"));
  // Start accepts only the version the last successful check offered, so the user upgrades to what
  // was shown.
  if (!view_.CheckedAt || !view_.CheckError.empty() || !view_.Latest || !view_.Available ||
      view_.Latest->Version != target_version) {
    return Fail(Conflict("check the latest stable release first"));
  }
  const Release remembered = *view_.Latest;
  DV_TRY(checkLocked(std::move(stop)));
  // The release is checked again and must equal the remembered one in every field, so a package
  // swapped since the check is refused.
  if (!view_.Available || !view_.Latest || *view_.Latest != remembered) return Fail(Conflict("release changed; check again"));
  if (View v = viewLocked(); !v.UnsupportedReason.empty()) {
    return Fail(Error(kUnsupported, fmt::format("{}: {}", kUnsupported.text, v.UnsupportedReason)));
  }

  Operation op;
  op.ID = OperationID();
  op.Phase = phase::kDownloading;
  op.TargetVersion = remembered.Version;
  op.PreviousVersion = options_.version;
  op.StartedAt = options_.clock();
  op.Release = remembered;
  op.HealthURL = health_url_;
  op.OldPID = platform::CurrentPID();
  // The folder exists before the journal names the operation.
  DV_TRY(PrivateDir(Transaction(folder_, op.ID).folder));
  DV_TRY(journal_.Write(op));
  options_.logger.Info("service update accepted", {{"version", op.TargetVersion}, {"phase", op.Phase}});

  auto signal = std::make_shared<BeginSignal>();
  // The lock moves into the worker, so it stays held after Start returns, through preparation and
  // hand-over; the worker gets its own copy of op.
  workers_.Start([this, lock = std::move(*lock), op, signal]() mutable { work(std::move(lock), std::move(op), signal); });
  // The caller runs this once its answer has reached the client; the shared signal outlives
  // whichever side finishes first.
  Begin begin = [signal] {
    std::lock_guard l(signal->mu);
    signal->begun = true;
    signal->cv.notify_all();
  };
  return Started{.Op = std::move(op), .begin = std::move(begin)};
}

void Manager::work(platform::FileLock lock, Operation op, std::shared_ptr<BeginSignal> signal) {
  const std::stop_token stop = shutdown_.get_token();
  bool begun;
  {
    std::unique_lock l(signal->mu);
    // Returns the predicate's value: false after timings.begin or on shutdown without a begin.
    begun = signal->cv.wait_for(l, stop, options_.timings.begin, [&] { return signal->begun; });
  }
  if (stop.stop_requested()) return;  // the next start finds the journal and fails it
  // Nothing has been downloaded yet; the operation ends failed.
  if (!begun) {
    op.Phase = phase::kFailed;
    op.Error = "upgrade response was not acknowledged";
    if (auto saved = journal_.Write(op); !saved) {
      options_.logger.Error("update result save failed", {{"error", saved.error().message()}});
    }
    return;
  }
  core::Limited limited(stop, options_.timings.prepare);
  if (auto prepared = prepare(limited.token(), op); !prepared) {
    // On shutdown the journal stays active for the next start's reconcile.
    if (stop.stop_requested()) return;
    op.Phase = phase::kFailed;
    op.Error = prepared.error().message();
    if (auto saved = journal_.Write(op); !saved) {
      options_.logger.Error("update result save failed", {{"error", saved.error().message()}});
    }
    options_.logger.Warn("service update failed", {{"version", op.TargetVersion}, {"error", op.Error}});
  }
  lock.Close();
}

Result<void> Manager::prepare(std::stop_token stop, Operation& op) {
  const TransactionPaths tx = Transaction(folder_, op.ID);
  {
    // CreateNew fails if a package is already there; hashing each piece as it is written spares a
    // second read.
    auto package = platform::WritableFile::CreateNew(tx.package);
    if (!package) return Fail(package.error());
    crypto::SHA256Stream hash;
    DV_TRY(options_.releases->Download(stop, op.Release, [&](std::string_view piece) -> Result<void> {
      hash.Update(piece);
      return package->Write(piece);
    }));
    DV_TRY(package->Sync());
    DV_TRY(package->Close());
    // The comparison is of hex text, so Release.SHA256 must be lower case to match.
    if (core::HexEncode(hash.Finish()) != op.Release.SHA256) return Fail("package SHA256 mismatch");
  }
  DV_TRY(journal_.Phase(op, phase::kVerifying));

  // The candidate is extracted, made owner-runnable and must report the target version before its
  // hash is recorded.
  DV_TRY(Extract(tx.package, tx.candidate, options_.system, op.Release));
  DV_TRY(platform::RestrictToOwner(tx.candidate, platform::OwnerAccess::kExecutable));
  DV_TRY(VerifyVersion(stop, tx.candidate, op.TargetVersion));
  auto hash = FileHash(tx.candidate);
  if (!hash) return Fail(hash.error());
  op.BinaryHash = std::move(*hash);

  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  // The updater is a copy of the running executable, not of the candidate.
  DV_TRY(AtomicCopy(tx.updater, *self, FileKind::kExecutable));
  // Persists BinaryHash before launching.
  DV_TRY(journal_.Write(op));
  return launch(std::move(stop), op);
}

Result<void> Manager::launch(std::stop_token stop, const Operation& op) {
  const TransactionPaths tx = Transaction(folder_, op.ID);
  // A leftover "ready" is removed first, so only the new updater's acknowledgement counts.
  DV_TRY(platform::RemoveFile(tx.ready));
  DV_TRY(options_.service->Launch(stop, tx.updater, op.ID));
  // With the defaults, "ready" is looked for every 100 ms for up to 15 s, about 150 times.
  const auto deadline = std::chrono::steady_clock::now() + options_.timings.acknowledge;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    if (auto type = platform::LinkType(tx.ready); type && *type == platform::FileType::kRegular) return {};
    if (std::chrono::steady_clock::now() >= deadline) return Fail("updater did not acknowledge handoff");
    std::unique_lock l(mu);
    // Nothing notifies this local cv and the predicate is false, so the wait is a sleep that
    // shutdown can cut short.
    if (cv.wait_for(l, stop, options_.timings.acknowledge_poll, [] { return false; }), stop.stop_requested()) {
      return Fail("updater did not acknowledge handoff");
    }
  }
}

Result<void> Manager::reconcileLocked(bool startup) {
  auto lock = Acquire(folder_ / "update.lock");
  if (!lock) {
    // Another holder, the worker or the updater, owns the transaction; nothing to reconcile now.
    if (lock.error().Is(kConflict)) return {};
    return Fail(lock.error());
  }
  auto read = journal_.Read();
  if (!read) return Fail(read.error());
  if (!*read) return {};
  Operation op = std::move(**read);
  const std::stop_token stop = shutdown_.get_token();

  if (op.Active()) {
    // Outside startup, an active journal written within timings.idle is left alone: with the
    // default 20 s, one updated 12 s ago is skipped, one updated 25 s ago is taken over.
    if (!startup && options_.clock().Sub(op.UpdatedAt) < options_.timings.idle) return {};
    if (Recoverable(op.Phase)) {
      // Recovery keeps the operation's ID, so the relaunched updater works on the same transaction
      // folder.
      DV_TRY(journal_.Phase(op, phase::kRecovering));
      core::Limited limited(stop, options_.timings.relaunch);
      DV_TRY(options_.service->Cleanup(limited.token(), op.ID));
      return launch(limited.token(), op);
    }
    op.Phase = phase::kFailed;
    op.Error = "update interrupted before completion";
    return journal_.Write(op);
  }

  // cleaned_id_ lives only in memory, so a new Manager cleans once more; remove_all on a missing
  // folder reports no error.
  if (op.ID != cleaned_id_) {
    {
      core::Limited limited(stop, options_.timings.cleanup);
      DV_TRY(options_.service->Cleanup(limited.token(), op.ID));
    }
    std::error_code ec;
    fs::remove_all(Transaction(folder_, op.ID).folder, ec);
    if (ec) return Failf("remove update transaction {}: {}", op.ID, ec.message());
    cleaned_id_ = op.ID;
  }
  return {};
}

}  // namespace dv::update
