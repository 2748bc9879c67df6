"""The program upgrading itself end to end: the daemon installed as the user's login unit
under the stand-in `systemctl --user` (tools/systemctl, which also plays `systemd-run`), a
release repository of our own on 127.0.0.1 over HTTPS (releases.py), packages made here
with Python's tarfile, and the panel's update endpoints asked with the standard library's
HTTP client.

The "new version" is the built program with its version text changed from 0.7.3 to
0.7.4 in place: the same bytes otherwise, so it runs exactly as the build does."""
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import threading
import unittest

from daemon import BIN, PASSWORD, Daemon, request
from install_test import InstallCase, exe_of, read
from releases import API, RAW, ReleaseServer, Zeros, declared_only, entry, file_entry, rebuilt, tar_gz
from standin import alive, wait_for

OLD = "0.7.3"
NEW = "0.7.4"
COMMIT = "5eed" * 10
PLATFORM = "linux-amd64"
PACKAGE = "deskvigil-v%s-%s.tar.gz" % (NEW, PLATFORM)
EXECUTABLE = "deskvigil-v%s-%s/deskvigil" % (NEW, PLATFORM)
MiB = 1 << 20
# What the updater may take: the new daemon's health is awaited for up to 30 s.
FINISH_TIMEOUT = 60


def new_build(version=NEW):
    """The built program answering `version`."""
    return rebuilt(read(BIN), OLD, version)


class Packages:
    """The packages of the tests, made once for the whole module."""
    _made = None

    @classmethod
    def get(cls):
        if cls._made is None:
            cls._made = cls()
        return cls._made

    def __init__(self):
        self.new = new_build()
        self.good = tar_gz([(entry("deskvigil-v%s-%s" % (NEW, PLATFORM), kind=tarfile.DIRTYPE), None),
                            file_entry(EXECUTABLE, self.new), file_entry("README.md", b"notes\n")])


class UpdateCase(InstallCase):
    """The installed daemon running as the login unit, a release server, and a login."""

    def setUp(self):
        super().setUp()
        self.seed_config()
        self.releases = ReleaseServer(self.work)
        self.addCleanup(self.releases.close)
        self.serve_files = os.path.join(self.work, "served")
        os.makedirs(self.serve_files)
        # The daemon and its updater control their units through the stand-in too.
        self.um.reach_from_services(**self.releases.environment())
        self.assertOk(self.install("--skip-hooks")[0])
        self.pid = self.wait_running()
        self.assertTrue(self.healthy())
        self.updates = os.path.join(self.base, "updates")
        self.cookie = self.setup_password()

    # ---- the panel ----------------------------------------------------------------------

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.panel_port

    def panel(self, method, path, body=None, origin=True, timeout=30):
        headers = {"Cookie": "deskvigil_panel=%s" % self.cookie} if getattr(self, "cookie", None) else {}
        if origin:
            headers["Origin"] = self.origin
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        return request(self.panel_port, method, path, body=body, headers=headers, timeout=timeout)

    def setup_password(self):
        r = self.panel("POST", "/v1/auth/setup", {"password": PASSWORD})
        self.assertEqual(r.status, 200, r)
        return r.cookie_value()

    def login(self):
        """Logs in again: a new daemon knows no earlier login."""
        self.cookie = None
        r = self.panel("POST", "/v1/auth/login", {"password": PASSWORD})
        self.assertEqual(r.status, 200, r)
        self.cookie = r.cookie_value()

    def view(self):
        r = self.panel("GET", "/v1/update", origin=False)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def check(self):
        return self.panel("POST", "/v1/update/check", {})

    def upgrade(self, version=NEW):
        return self.panel("POST", "/v1/update/upgrade", {"target_version": version})

    def finished(self, timeout=FINISH_TIMEOUT):
        """The operation once it has ended, read from the journal (the daemon may be restarting)."""
        def ended():
            op = self.journal()
            return op if op and op["phase"] in ("succeeded", "rolled_back", "failed") else None
        op = wait_for(ended, timeout=timeout)
        self.assertTrue(op, "the update did not end: %r" % self.journal())
        return op

    def journal(self):
        try:
            with open(os.path.join(self.updates, "state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    # ---- the repository -----------------------------------------------------------------

    def publish(self, package, version=NEW, checksum=None, size=None, answer=None, versions=None):
        """`package` as the newest release at COMMIT; `answer` replaces the package's own answer."""
        name = "deskvigil-v%s-%s.tar.gz" % (version, PLATFORM)
        path = self.package_file(package)
        folder = "v" + version
        raw = "%s%s/service/%s/" % (RAW, COMMIT, folder)
        listing = [{"name": "v" + v, "type": "dir"} for v in (versions or [OLD, version])]
        self.releases.serve({
            API + "/branches/main": {"body": json.dumps({"commit": {"id": COMMIT}})},
            "%s/contents/service?ref=%s" % (API, COMMIT): {"body": json.dumps(listing)},
            "%s/contents/service/%s?ref=%s" % (API, folder, COMMIT): {"body": json.dumps(
                [{"name": name, "type": "file", "size": size or len(package)}])},
            raw + "SHA256SUMS": {"body": "%s  %s\n" % (checksum or hashlib.sha256(package).hexdigest(), name)},
            raw + name: answer or {"body_file": path},
        })

    def package_file(self, package):
        path = os.path.join(self.serve_files, hashlib.sha256(package).hexdigest())
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(package)
        return path

    def assertUntouched(self, pid):
        self.assertTrue(alive(pid), "the daemon kept running")
        self.assertEqual(self.main_pid(), pid)
        self.assertEqual(read(self.installed), read(BIN), "nothing was replaced")
        self.assertFalse(os.path.exists(os.path.join(self.updates, "previous")))


class Upgrade(UpdateCase):
    def test_check_upgrade_and_the_new_daemon(self):
        packages = Packages.get()
        view = self.view()
        self.assertEqual((view["current_version"], view["platform"]), (OLD, "linux/amd64"))
        self.assertNotIn("latest", view)

        self.publish(packages.good)
        r = self.check()
        self.assertEqual(r.status, 200, r)
        view = r.json()
        self.assertEqual(view["latest"]["version"], NEW)
        self.assertEqual(view["latest"]["sha256"], hashlib.sha256(packages.good).hexdigest())
        self.assertTrue(view["available"] and view["can_upgrade"], view)

        r = self.upgrade()
        self.assertEqual(r.status, 202, r)
        op = r.json()
        self.assertEqual((op["target_version"], op["previous_version"]), (NEW, OLD))
        self.assertEqual(len(op["id"]), 32)

        done = self.finished()
        self.assertEqual(done["phase"], "succeeded", done)
        pid = self.wait_running(other_than=self.pid)
        self.assertFalse(alive(self.pid))
        self.assertEqual(exe_of(pid), self.installed)
        self.assertEqual(read(self.installed), packages.new)
        self.assertEqual(read(os.path.join(self.updates, "previous")), read(BIN), "the previous program is kept")
        self.assertTrue(self.healthy())
        self.login()
        view = self.view()
        self.assertEqual(view["current_version"], NEW)
        self.assertEqual(view["operation"]["phase"], "succeeded")
        self.assertFalse(view["available"])

    def test_two_upgrades_at_once_and_a_release_changed_since_the_check(self):
        packages = Packages.get()
        self.publish(packages.good)
        self.assertEqual(self.check().status, 200)
        # Published anew (another checksum) after the check.
        self.publish(packages.good + b"\0")
        r = self.upgrade()
        self.assertEqual((r.status, r.text), (409, "update conflict: release changed; check again\n"))
        self.assertUntouched(self.pid)

        self.assertEqual(self.check().status, 200)
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(self.upgrade())) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(a.status for a in answers), [202, 409], answers)
        self.finished()


class Refusals(UpdateCase):
    def test_bad_packages_change_nothing(self):
        new = Packages.get().new
        top = "deskvigil-v%s-%s/" % (NEW, PLATFORM)
        cases = [
            ("parent folder", tar_gz([file_entry("../deskvigil", new)]), "unsafe archive entry"),
            ("absolute name", tar_gz([file_entry("/" + EXECUTABLE, new)]), "unsafe archive entry"),
            ("dot folder", tar_gz([file_entry("./" + EXECUTABLE, new)]), "unsafe archive entry"),
            ("symbolic link", tar_gz([(entry(EXECUTABLE, kind=tarfile.SYMTYPE, link="/bin/sh"), None)]),
             "unsafe archive entry"),
            ("hard link", tar_gz([file_entry(top + "other", new),
                                  (entry(EXECUTABLE, kind=tarfile.LNKTYPE, link=top + "other"), None)]),
             "unsafe archive entry"),
            ("device", tar_gz([(entry(top + "tty", kind=tarfile.CHRTYPE), None), file_entry(EXECUTABLE, new)]),
             "unsafe archive entry"),
            ("fifo", tar_gz([(entry(top + "pipe", kind=tarfile.FIFOTYPE), None), file_entry(EXECUTABLE, new)]),
             "unsafe archive entry"),
            ("duplicate", tar_gz([file_entry(EXECUTABLE, new), file_entry(EXECUTABLE, new)]),
             "invalid or duplicate executable"),
            ("empty executable", tar_gz([file_entry(EXECUTABLE, b"")]), "invalid or duplicate executable"),
            ("missing executable", tar_gz([file_entry(top + "README.md", b"notes")]), "package executable missing"),
            ("a 200 MiB entry", tar_gz([(entry(top + "big", 200 * MiB), Zeros(200 * MiB))]),
             "archive entry exceeds size limit"),
            ("300 MiB declared", declared_only(EXECUTABLE, 300 * MiB), "archive entry exceeds size limit"),
            ("a gzip bomb", tar_gz([(entry(top + "z%d" % i, 100 * MiB), Zeros(100 * MiB)) for i in range(3)]),
             "expanded archive exceeds size limit"),
            ("wrong candidate version", tar_gz([file_entry(EXECUTABLE, new_build("0.7.5"))]),
             "candidate version mismatch"),
        ]
        for name, package, error in cases:
            with self.subTest(name):
                self.publish(package)
                self.assertEqual(self.check().status, 200, name)
                r = self.upgrade()
                self.assertEqual(r.status, 202, "%s: %r" % (name, r))
                done = self.finished()
                self.assertEqual(done["phase"], "failed", name)
                self.assertIn(error, done["error"], name)
                self.assertUntouched(self.pid)

    def test_downloads_that_go_wrong_change_nothing(self):
        good = Packages.get().good
        cases = [
            ("checksum mismatch", dict(checksum="0" * 64), "package SHA256 mismatch"),
            ("cut download", dict(answer={"fill": 4096, "length": len(good), "cut": True}),
             "read release: "),
            ("size over the limit", dict(answer={"fill": 1024, "length": 64 * MiB + 1, "stall": True}),
             "release response exceeds size limit"),
        ]
        for name, change, error in cases:
            with self.subTest(name):
                self.publish(good, **change)
                self.assertEqual(self.check().status, 200, name)
                self.assertEqual(self.upgrade().status, 202, name)
                done = self.finished()
                self.assertEqual(done["phase"], "failed", name)
                self.assertIn(error, done["error"], name)
                self.assertUntouched(self.pid)


def updaters(home):
    """The updater processes of `home` (not the systemd-run that started one)."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[1:4] == [b"update-apply", b"--home", home.encode()] and alive(int(name)):
            found.append(int(name))
    return found


class Interruptions(UpdateCase):
    """kill -9 at each step; the next daemon start settles the journal."""

    def start_upgrade(self, package=None):
        self.publish(package or Packages.get().good)
        self.assertEqual(self.check().status, 200)
        r = self.upgrade()
        self.assertEqual(r.status, 202, r)
        return r.json()["id"]

    def wait_phase(self, phase):
        seen = wait_for(lambda: (self.journal() or {}).get("phase") == phase, step=0.005)
        self.assertTrue(seen, "never reached %s: %r" % (phase, self.journal()))

    def kill_updater(self):
        pids = wait_for(lambda: updaters(self.home))
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGKILL)

    def test_updater_killed_while_installing_or_restarting_is_rolled_back(self):
        # The updater's own systemctl call never answers, so it is caught in the phase.
        for phase, verb in (("installing", "stop"), ("restarting", "start")):
            with self.subTest(phase):
                self.um.hang(verb)
                self.start_upgrade()
                self.wait_phase(phase)
                # Killed with the command it waits on; only then do commands answer again.
                self.kill_updater()
                self.um.hang()
                # The next start: ExecStopPost's may have met the hang, so one is made here.
                self.um.systemctl("restart", "deskvigil.service", check=True)
                done = self.finished()
                self.assertEqual(done["phase"], "rolled_back", done)
                self.assertIn("previous updater interrupted", done["error"])
                pid = self.wait_running()
                self.assertEqual(read(self.installed), read(BIN), "the previous program is back")
                self.assertTrue(self.healthy())
                self.login()
                self.assertEqual(self.view()["current_version"], OLD)

    def test_updater_killed_before_installing_fails_at_the_next_start(self):
        self.start_upgrade()
        # The updater's check of the running daemon never answers.
        self.um.hang("show")
        self.wait_phase("verifying")
        self.kill_updater()
        self.um.hang()
        self.um.systemctl("restart", "deskvigil.service", check=True)
        done = self.finished()
        self.assertEqual((done["phase"], done["error"]), ("failed", "update interrupted before completion"))
        self.assertEqual(read(self.installed), read(BIN))
        self.assertFalse(os.path.exists(os.path.join(self.updates, "previous")))

    def test_daemon_killed_while_downloading_fails_at_the_next_start(self):
        good = Packages.get().good
        self.publish(good, answer={"body_file": self.package_file(good), "pieces": 100, "delay_ms": 100})
        self.assertEqual(self.check().status, 200)
        self.assertEqual(self.upgrade().status, 202)
        self.wait_phase("downloading")
        os.kill(self.pid, signal.SIGKILL)
        done = self.finished()
        self.assertEqual((done["phase"], done["error"]), ("failed", "update interrupted before completion"))
        pid = self.wait_running(other_than=self.pid)
        self.assertEqual(read(self.installed), read(BIN))
        self.assertEqual(exe_of(pid), self.installed)


class Rollback(UpdateCase):
    def test_a_new_daemon_that_never_becomes_healthy_is_rolled_back(self):
        # Answers its version, but its daemon ends at once.
        script = b"#!/bin/sh\nif [ \"$1\" = version ]; then echo %s; exit 0; fi\nexit 1\n" % NEW.encode()
        self.publish(tar_gz([file_entry(EXECUTABLE, script)]))
        self.assertEqual(self.check().status, 200)
        self.assertEqual(self.upgrade().status, 202)
        done = self.finished(timeout=90)
        self.assertEqual(done["phase"], "rolled_back", done)
        self.assertTrue(done.get("error"), done)
        pid = self.wait_running(other_than=self.pid)
        self.assertEqual(read(self.installed), read(BIN), "the previous program is back")
        self.assertEqual(exe_of(pid), self.installed)
        self.assertTrue(self.healthy())
        self.login()
        view = self.view()
        self.assertEqual(view["current_version"], OLD)
        self.assertEqual(view["operation"]["phase"], "rolled_back")


class Command(unittest.TestCase):
    """`update-apply` as anyone might run it by hand, and a daemon whose update folder
    cannot be used."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="dv-update-apply-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def run_command(self, *args):
        return subprocess.run([BIN, "update-apply", *args], capture_output=True, timeout=30,
                              env=dict(os.environ, HOME=self.home), stdin=subprocess.DEVNULL)

    def test_refusals_and_exit_statuses(self):
        log = os.path.join(self.home, ".deskvigil", "updates", "update.log")
        for args in ([], ["--home", "relative/home", "--id", "0" * 32], ["--home", self.home],
                     ["--home", self.home, "--id", ""], ["--home", self.home, "--id", "0" * 32, "extra"]):
            with self.subTest(args):
                r = self.run_command(*args)
                self.assertEqual((r.returncode, r.stderr), (2, b"invalid update handoff\n"))
                self.assertFalse(os.path.exists(log), "nothing is written before the form is checked")
        # A well-formed handoff of no transaction: logged, status 1, nothing else touched.
        for ident in ("0" * 32, "NOT-AN-ID"):
            with self.subTest(ident):
                r = self.run_command("--home", self.home, "--id", ident)
                self.assertEqual(r.returncode, 1, r)
                with open(log) as f:
                    last = f.read().splitlines()[-1]
                self.assertIn("service update failed", last)
                self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".deskvigil", "bin")))

    def test_a_daemon_without_a_usable_update_folder_runs_without_updates(self):
        base = os.path.join(self.home, ".deskvigil")
        os.makedirs(base, mode=0o700)
        elsewhere = tempfile.mkdtemp(prefix="dv-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        os.symlink(elsewhere, os.path.join(base, "updates"))
        with Daemon(home=self.home) as d:
            d.wait_for_log("service updates unavailable")
            cookie = d.setup_password()
            r = d.panel("GET", "/v1/update", cookie=cookie)
            self.assertEqual((r.status, r.text), (503, "service updates unavailable\n"))
            r = d.panel("POST", "/v1/update/check", {}, cookie=cookie, origin=True)
            self.assertEqual((r.status, r.text), (503, "service updates unavailable\n"))
            self.assertEqual(d.panel("GET", "/healthz").status, 200)
        self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
