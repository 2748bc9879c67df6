/*
 * Carries out the updater's side of an upgrade. Apply checks the hand-over, writes the ready
 * marker, waits for the update lock within the total bound, reloads the journal's operation and
 * hands it to Updater. Updater::run checks the candidate, the old service and the installed
 * executable again, then backs up the installed executable. It then stops the service, replaces
 * the executable, restarts it and checks its health, recording each phase in the journal. Any
 * failure once the stop has begun goes through rollback, which restores the backup under its own
 * bound. Run records any failure that still escapes as the failed phase.
 */
#include "update/apply.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "core/json.h"
#include "core/threads.h"
#include "net/client.h"
#include "platform/files.h"
#include "platform/host.h"
#include "update/files.h"
#include "update/journal.h"

namespace dv::update {
namespace fs = std::filesystem;

namespace {

// 128 MiB, the same bound as the archive entry limit kMaxEntryBytes.
constexpr std::uintmax_t kMaxCandidateBytes = 134217728;

using Clock = std::chrono::steady_clock;

// Waits `interval` or until `stop`; false once stopped.
bool Pause(const std::stop_token& stop, std::chrono::milliseconds interval) {
  // The mutex and the condition are local and nothing notifies them. The predicate is never true,
  // so only the interval or a stop request ends the wait.
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any cv;
  cv.wait_for(lock, stop, interval, [] { return false; });
  return !stop.stop_requested();
}

bool RegularFile(const fs::path& path) {
  auto type = platform::LinkType(path);
  return type && *type == platform::FileType::kRegular;
}

Error Wrapf(const Error& inner, std::string_view context) { return inner.Wrap(context); }

// One transaction carried out under the update lock.
class Updater {
 public:
  Updater(const ApplyOptions& options, const Journal& journal)
      : o_(options),
        journal_(journal),
        tx_(Transaction(UpdateFolder(options.home), options.id)),
        installed_(InstalledPath(options.home)),
        backup_(UpdateFolder(options.home) / ExecutableName("previous")) {}

  // Every failure leaves the journal "failed" with its text.
  Result<void> Run(std::stop_token stop, Operation& op) {
    // A failed journal write is only logged, so the caller still sees the transaction's own error.
    auto result = run(stop, op);
    if (!result) {
      op.Phase = phase::kFailed;
      op.Error = result.error().message();
      if (auto saved = journal_.Write(op); !saved) {
        o_.logger.Error("update result save failed", {{"error", saved.error().message()}});
      }
    }
    return result;
  }

 private:
  Result<void> run(std::stop_token stop, Operation& op) {
    // In this file only rollback writes the recovering phase, so finding it means an earlier
    // updater stopped during a rollback; this run restores the backup again instead of installing.
    if (op.Phase == phase::kRecovering) return rollback(op, Error("previous updater interrupted"));
    if (op.Phase != phase::kVerifying || !ValidChecksumText(op.BinaryHash)) {
      return Fail("invalid prepared transaction");
    }
    std::error_code ec;
    // When file_size fails it returns the largest uintmax_t, so the size comparison catches the
    // error as well as ec does.
    if (!RegularFile(tx_.candidate) || fs::file_size(tx_.candidate, ec) > kMaxCandidateBytes || ec) {
      return Fail("invalid candidate file");
    }
    auto hash = FileHash(tx_.candidate);
    if (!hash) return Fail(hash.error());
    if (*hash != op.BinaryHash) return Fail("prepared binary changed");
    DV_TRY(VerifyVersion(stop, tx_.candidate, op.TargetVersion));
    // Every check up to the backup runs while the old service is still up, so these failures end
    // the transaction without a rollback.
    if (auto managed = o_.service->Managed(stop, op.OldPID); !managed) {
      return Fail(Wrapf(managed.error(), "original service changed"));
    }
    if (!RegularFile(installed_)) return Fail("installed binary is not a regular file");
    if (auto installed = VerifyVersion(stop, installed_, op.PreviousVersion); !installed) {
      return Fail(Wrapf(installed.error(), "installed version changed"));
    }
    // The backup is written before the journal says installing, so a later recovery pass finds a
    // complete copy of the old executable.
    if (auto backup = AtomicCopy(backup_, installed_); !backup) return Fail(Wrapf(backup.error(), "backup service"));
    DV_TRY(journal_.Phase(op, phase::kInstalling));

    // From here on the service may be down, so every failure, a failed stop included, restores the
    // backup.
    if (auto stopped = o_.service->Stop(stop); !stopped) return rollback(op, stopped.error());
    auto installed = [&]() -> Result<void> {
      DV_TRY(AtomicCopy(installed_, tx_.candidate));
      DV_TRY(journal_.Phase(op, phase::kRestarting));
      DV_TRY(o_.service->Start(stop));
      // Excluding the old PID keeps the exiting daemon from passing the check meant for the new
      // one.
      return waitHealthy(stop, op.HealthURL, op.TargetVersion, op.OldPID);
    }();
    if (!installed) return rollback(op, installed.error());
    op.Error.clear();
    return journal_.Phase(op, phase::kSucceeded);
  }

  // Restores the backup and verifies the daemon it runs; bounded on its own.
  Result<void> rollback(Operation& op, const Error& cause) {
    // A fresh stop token gives the restore its full rollback interval even after the total bound
    // has run out.
    core::Limited limited(std::stop_token{}, o_.timings.rollback);
    const std::stop_token stop = limited.token();
    op.Error = cause.message();
    // Recovering is recorded before anything is touched, so the next run treats an updater
    // interrupted from here on as a rollback.
    DV_TRY(journal_.Phase(op, phase::kRecovering));
    if (!RegularFile(backup_)) return Fail("rollback backup unavailable");
    if (auto ok = VerifyVersion(stop, backup_, op.PreviousVersion); !ok) {
      return Fail(Wrapf(ok.error(), "invalid rollback binary"));
    }
    if (auto stopped = o_.service->Stop(stop); !stopped) {
      return Fail(stopped.error().Wrap(fmt::format("update failed ({}); rollback stop failed", cause.message())));
    }
    if (auto restored = AtomicCopy(installed_, backup_); !restored) {
      return Fail(Wrapf(restored.error(), "restore backup"));
    }
    if (auto started = o_.service->Start(stop); !started) {
      return Fail(Wrapf(started.error(), "restart previous service"));
    }
    // With 0 excluded, any positive PID the service reports may answer.
    if (auto verified = waitHealthy(stop, op.HealthURL, op.PreviousVersion, 0); !verified) {
      return Fail(Wrapf(verified.error(), "verify rollback"));
    }
    return journal_.Phase(op, phase::kRolledBack);
  }

  Result<void> waitHealthy(std::stop_token outer, std::string_view url, std::string_view version, std::int64_t excluded) {
    core::Limited limited(outer, o_.timings.healthy);
    const std::stop_token stop = limited.token();
    Error last("new service process not running");
    bool answered = false;  // an attempt has ended on its own
    // Retries every healthy_poll until an attempt passes or the healthy bound runs out; the
    // caller's token also limits that bound.
    for (;;) {
      auto attempt = [&]() -> Result<void> {
        auto pid = o_.service->Running(stop);
        if (!pid) return Fail(pid.error());
        if (*pid <= 0 || *pid == excluded) return Fail("new service process not running");
        DV_TRY(o_.service->Managed(stop, *pid));
        return Healthy(stop, url, version, o_.timings.health_request);
      }();
      if (attempt) return {};
      // An attempt the bound cut short says less than the last one that ended.
      if (!answered || !stop.stop_requested()) last = attempt.error();
      answered = answered || !stop.stop_requested();
      if (!Pause(stop, o_.timings.healthy_poll)) return Fail(last.Wrap("service startup verification"));
    }
  }

  static bool ValidChecksumText(std::string_view hash) { return ValidChecksum(hash); }

  const ApplyOptions& o_;
  const Journal& journal_;
  const TransactionPaths tx_;
  const fs::path installed_;
  const fs::path backup_;
};

}  // namespace

Result<void> Healthy(std::stop_token stop, std::string_view url, std::string_view version, std::chrono::milliseconds timeout) {
  net::ClientRequest request;
  request.url = url;
  net::ClientOptions options;
  options.timeout = timeout;
  options.max_response_bytes = 4096;
  options.stop = std::move(stop);
  auto response = net::Do(request, options);
  if (!response) return Fail(response.error());
  // 3xx answers get their own error, apart from other non-200 codes.
  if (response->status >= 300 && response->status < 400) return Fail("health redirect rejected");
  if (response->status != 200) return Failf("health HTTP {}", response->status);
  auto document = core::ParseJSON(response->body);
  if (!document || !document->is_object()) return Fail("unexpected running version");
  const auto status = document->find("status");
  const auto running = document->find("version");
  // Both fields must be JSON strings; a number or a missing field gives the same version error.
  if (status == document->end() || running == document->end() || !status->is_string() || !running->is_string() ||
      status->get<std::string>() != "ok" || running->get<std::string>() != version) {
    return Fail("unexpected running version");
  }
  return {};
}

Result<void> Apply(const ApplyOptions& o) {
  if (!o.home.is_absolute() || !ValidOperationID(o.id)) return Fail(kInvalidHandoff);
  const fs::path folder = UpdateFolder(o.home);
  const TransactionPaths tx = Transaction(folder, o.id);
  auto self = o.executable ? o.executable() : platform::ExecutablePath();
  // The paths are compared in canonical form, so a link or relative path to the transaction's
  // updater still matches, and a missing file fails.
  if (!self || !SamePath(*self, tx.updater)) return Fail("updater must run from its transaction directory");
  if (!o.service) return Fail("updater needs the login task's service");
  const Journal journal(folder, o.logger, o.clock);

  // The ready marker is written before the lock wait begins. That wait is bounded by the total
  // interval and retries a held lock every lock_poll.
  DV_TRY(AtomicFile(tx.ready, "ready\n"));

  core::Limited limited(std::stop_token{}, o.timings.total);
  const std::stop_token stop = limited.token();
  // The lock stays held until Apply returns, for the whole Run.
  std::optional<platform::FileLock> lock;
  for (;;) {
    auto taken = Acquire(folder / "update.lock");
    if (taken) {
      lock.emplace(std::move(*taken));
      break;
    }
    if (!taken.error().Is(kConflict)) return Fail(taken.error());
    if (!Pause(stop, o.timings.lock_poll)) return Fail("update lock: context deadline exceeded");
  }
  auto read = journal.Read();
  if (!read) return Fail(read.error());
  // The journal must still name this id as active, so an operation that is finished, replaced or
  // never recorded is not carried out.
  if (!*read || (*read)->ID != o.id || !(*read)->Active()) return Fail("update transaction is no longer active");
  Operation op = std::move(**read);
  Updater updater(o, journal);
  return updater.Run(stop, op);
}

}  // namespace dv::update
