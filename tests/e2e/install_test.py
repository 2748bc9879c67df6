"""`deskvigil install` and `configure-service` in temporary homes, with the
stand-in `systemctl --user` of tools/systemctl first on PATH as the user's service
manager: the files and their modes, what is kept, the hooks, a second install and
an upgrade while the daemon runs, the refusals that change nothing, the unit as
systemd reads it, no manager, and the unit's life under the manager. No real
service manager is started or asked; every daemon is a service of the stand-in,
whose shutdown at the end of each test ends it."""
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from daemon import BIN, LOOPBACK, Daemon, free_port, request
from standin import UserManager, alive, wait_for

UNIT = "deskvigil.service"
RUN_TIMEOUT = 60           # seconds: only a hang takes this long
AGENT = "#!/bin/sh\nexit 0\n"
INLINE_HOOKS = "[hooks]\nStop = []\n"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(root):
    """Every entry under root (links not followed): type, mode, inode and content digest."""
    out = {}
    if not os.path.lexists(root):
        return out
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_ino)
            if stat.S_ISREG(st.st_mode):
                entry += (hashlib.sha256(read(path)).hexdigest(),)
            elif stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(path),)
            out[os.path.relpath(path, root)] = entry
    return out


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def running(program):
    """The processes that run the program."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit() and alive(int(name)) and exe_of(int(name)) == program:
            pids.append(int(name))
    return pids


class InstallCase(unittest.TestCase):
    """A stand-in manager and a home with a configuration on free loopback ports."""
    restart_sec = "0.05"

    def setUp(self):
        self.um = UserManager(restart_sec=self.restart_sec)
        self.addCleanup(self.um.close)
        self.home = self.um.home
        self.work = tempfile.mkdtemp(prefix="dv-install-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.agents = os.path.join(self.work, "agents")
        os.makedirs(self.agents)
        self.base = os.path.join(self.home, ".deskvigil")
        self.installed = os.path.join(self.base, "bin", "deskvigil")
        self.config = os.path.join(self.base, "config.json")
        self.log = os.path.join(self.base, "logs", "daemon.log")
        self.unit = os.path.join(self.um.units, UNIT)
        self.wants = os.path.join(self.um.units, "default.target.wants", UNIT)
        # The daemons the manager starts reach nothing outside this machine.
        self.um.systemctl("set-environment", "DESKVIGIL_RELEASE_ORIGIN=https://127.0.0.1:9",
                          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + os.path.join(self.work, "no-system-bus"),
                          check=True)

    def seed_config(self):
        """The configuration and credentials of a first daemon start, then listeners on
        free loopback ports: the installed daemon must not take the default ports."""
        d = Daemon(home=self.home)
        try:
            d.start()
            d.stop()
        finally:
            d.close(keep_home=True)
        with open(self.config) as f:
            config = json.load(f)
        self.panel_port = free_port()
        config.update(listen="%s:%d" % (LOOPBACK, self.panel_port),
                      hook_listen="%s:%d" % (LOOPBACK, free_port()),
                      remote_listen="%s:%d" % (LOOPBACK, free_port()),
                      devices_enabled=False)
        with open(self.config, "w") as f:
            json.dump(config, f, indent=2)
        return read(self.config)

    def agent(self, name):
        path = os.path.join(self.agents, name)
        with open(path, "w") as f:
            f.write(AGENT)
        os.chmod(path, 0o755)
        return path

    def env(self, **extra):
        env = dict(self.um.env)
        env.pop("DESKVIGIL_ENDPOINT", None)
        env.pop("SUDO_USER", None)
        env["PATH"] = os.pathsep.join([self.um.bin, self.agents, "/usr/bin", "/bin"])
        env.update(extra)
        return env

    def run_program(self, program, *args, env=None):
        began = time.monotonic()
        r = subprocess.run([program, *args], capture_output=True, timeout=RUN_TIMEOUT,
                           env=env or self.env(), stdin=subprocess.DEVNULL)
        return r, time.monotonic() - began

    def install(self, *args, program=BIN, env=None):
        return self.run_program(program, "install", *args, env=env)

    def copy_of_build(self, name, extra=b""):
        """The built program under another path; extra bytes after its end are never read
        by the loader, so the copy runs as the build does while its bytes differ."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        path = os.path.join(folder, "deskvigil")
        with open(path, "wb") as f:
            f.write(read(BIN) + extra)
        os.chmod(path, 0o755)
        return path

    def main_pid(self):
        return int(self.um.show(UNIT, "MainPID")["MainPID"])

    def wait_running(self, other_than=0):
        seen = self.um.wait_state(UNIT, ActiveState="active", SubState="running")
        self.assertEqual((seen.get("ActiveState"), seen.get("SubState")), ("active", "running"), seen)
        pid = wait_for(lambda: (lambda p: p if p not in (0, other_than) else 0)(self.main_pid()))
        self.assertTrue(pid, "no new main process")
        return pid

    def healthy(self):
        def answers():
            try:
                return request(self.panel_port, "GET", "/healthz", timeout=1).status == 200
            except OSError:
                return False
        return wait_for(answers, timeout=10)

    def assertOk(self, r):
        self.assertEqual(r.returncode, 0, "stdout:\n%s\nstderr:\n%s" % (r.stdout.decode(), r.stderr.decode()))


class Install(InstallCase):
    def test_files_modes_kept_settings_hooks_and_the_running_daemon(self):
        config = self.seed_config()
        other = os.path.join(self.base, "notes.txt")
        with open(other, "w") as f:
            f.write("mine")
        claude = os.path.join(self.home, ".claude", "settings.json")
        os.makedirs(os.path.dirname(claude))
        user_hook = {"hooks": [{"type": "command", "command": "my-notifier"}]}
        with open(claude, "w") as f:
            json.dump({"theme": "dark", "hooks": {"Stop": [user_hook]}}, f)
        self.agent("claude")
        self.agent("codex")
        units_mode = mode(self.um.units)

        r, _ = self.install()
        self.assertOk(r)
        out = r.stdout.decode()
        self.assertIn("程序已安装： %s\n" % self.installed, out)
        self.assertIn("Provider 检查通过：Claude Code（%s）。\n" % os.path.join(self.agents, "claude"), out)
        self.assertTrue(out.endswith("用户登录自启动已启用：%s\n日志：%s\n" % (UNIT, self.log)), out)
        self.assertEqual(r.stderr, b"")

        self.assertEqual(read(self.installed), read(BIN))
        self.assertEqual(mode(self.installed), 0o700)
        self.assertEqual(mode(os.path.dirname(self.installed)), 0o700)
        self.assertEqual(mode(self.base), 0o700)
        self.assertEqual(read(self.config), config, "the configuration is kept as it was")
        self.assertEqual(mode(self.config), 0o600)
        self.assertEqual(read(other), b"mine")
        self.assertEqual(mode(self.unit), 0o600)
        self.assertEqual(mode(self.um.units), units_mode, "the user's unit folder keeps its modes")
        self.assertEqual(sorted(os.listdir(self.um.units)), ["default.target.wants", UNIT])
        self.assertTrue(os.path.islink(self.wants))
        self.assertEqual(os.path.realpath(self.wants), os.path.realpath(self.unit))
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.installed)) if n.endswith(".bak")], [])

        settings = json.loads(read(claude))
        self.assertEqual(settings["theme"], "dark")
        self.assertEqual(settings["hooks"]["Stop"][0], user_hook)
        commands = [g["hooks"][0]["command"] for groups in settings["hooks"].values() for g in groups]
        self.assertTrue(any(self.installed in c for c in commands), commands)
        self.assertIn(self.installed, settings["statusLine"]["command"])
        codex = json.loads(read(os.path.join(self.home, ".codex", "hooks.json")))
        codex_commands = [g["hooks"][0]["command"] for groups in codex["hooks"].values() for g in groups]
        self.assertTrue(codex_commands and all(self.installed in c for c in codex_commands), codex_commands)
        self.assertFalse(any(BIN in c for c in commands + codex_commands), "hooks name the installed program")

        pid = self.wait_running()
        self.assertEqual(exe_of(pid), self.installed)
        self.assertTrue(self.healthy(), "the installed daemon answers on its configured port")
        self.assertTrue(wait_for(lambda: os.path.exists(self.log)), "the daemon logs to its log file")

    def test_a_second_install_changes_nothing(self):
        self.seed_config()
        self.agent("claude")
        self.assertOk(self.install()[0])
        first = self.wait_running()
        watched = [os.path.join(self.base, "bin"), self.config, self.um.units, os.path.join(self.home, ".claude")]
        before = {p: snapshot(p) if os.path.isdir(p) else os.stat(p).st_ino for p in watched}

        r, _ = self.install()
        self.assertOk(r)
        after = {p: snapshot(p) if os.path.isdir(p) else os.stat(p).st_ino for p in watched}
        self.assertEqual(after, before)
        self.assertFalse(os.path.exists(os.path.join(self.base, "run")), "no unit changed, none kept")
        second = self.wait_running(other_than=first)
        self.assertFalse(alive(first), "the daemon was stopped for the install")
        self.assertEqual(exe_of(second), self.installed)

    def test_upgrade_from_another_build_while_the_daemon_runs(self):
        self.seed_config()
        old = self.copy_of_build("old")
        new = self.copy_of_build("new", extra=b"\0another build\0")
        self.assertOk(self.install("--skip-hooks", program=old)[0])
        first = self.wait_running()
        self.assertEqual(read(self.installed), read(old))

        r, _ = self.install("--skip-hooks", program=new)
        self.assertOk(r)
        self.assertFalse(alive(first), "the old daemon is gone")
        second = self.wait_running(other_than=first)
        self.assertEqual(exe_of(second), self.installed, "the new daemon runs the installed file")
        self.assertEqual(read("/proc/%d/exe" % second), read(new))
        self.assertEqual(read(self.installed), read(new))
        self.assertEqual(mode(self.installed), 0o700)
        backups = [n for n in os.listdir(os.path.dirname(self.installed)) if n.endswith(".bak")]
        self.assertEqual(len(backups), 1, backups)
        backup = os.path.join(os.path.dirname(self.installed), backups[0])
        self.assertEqual(read(backup), read(old))
        self.assertEqual(mode(backup), 0o600, "the earlier program is kept, not runnable")
        self.assertTrue(self.healthy())

    def test_install_run_by_the_installed_program(self):
        self.seed_config()
        self.assertOk(self.install("--skip-hooks")[0])
        first = self.wait_running()
        inode = os.stat(self.installed).st_ino

        r, _ = self.install("--skip-hooks", program=self.installed)
        self.assertOk(r)
        self.assertEqual(os.stat(self.installed).st_ino, inode, "the program is not copied over itself")
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.installed)) if n.endswith(".bak")], [])
        second = self.wait_running(other_than=first)
        self.assertEqual(exe_of(second), self.installed)

    def test_a_failure_after_the_stop_starts_the_daemon_again(self):
        self.seed_config()
        self.assertOk(self.install("--skip-hooks")[0])
        first = self.wait_running()
        self.agent("codex")
        os.makedirs(os.path.join(self.home, ".codex"))
        with open(os.path.join(self.home, ".codex", "config.toml"), "w") as f:
            f.write(INLINE_HOOKS)

        r, _ = self.install("--providers", "codex")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"deskvigil install: Codex config.toml contains inline hooks", r.stderr)
        self.assertTrue(r.stdout.decode().endswith("已重新启动原有的自启动服务：%s\n" % UNIT), r.stdout.decode())
        second = self.wait_running(other_than=first)
        self.assertEqual(exe_of(second), self.installed)


class Refusals(InstallCase):
    """A refused install stops nothing and writes nothing."""

    def assertRefused(self, r, message, running=None):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode(), "deskvigil install: %s\n" % message)
        self.assertEqual(r.stdout, b"")
        if running:
            self.assertEqual(self.main_pid(), running, "the running daemon was not stopped")

    def test_input_refused_before_the_running_daemon_is_stopped(self):
        self.seed_config()
        self.assertOk(self.install("--skip-hooks")[0])
        pid = self.wait_running()
        # The running daemon writes its log meanwhile: what install writes is watched.
        watched = lambda: (snapshot(os.path.dirname(self.installed)), read(self.config), snapshot(self.um.units),
                           sorted(n for n in os.listdir(self.home) if n != ".deskvigil"),
                           os.path.exists(os.path.join(self.base, "run")))
        before = watched()

        r, _ = self.install(env=self.env(SUDO_USER="alice"))
        self.assertRefused(r, "run install as your regular user, without sudo", pid)
        r, _ = self.install("--providers", "claude,gemini")
        self.assertRefused(r, 'unknown provider "gemini"', pid)
        bad_home = self.home + "\nx"
        r, _ = self.install(env=self.env(HOME=bad_home))
        self.assertRefused(r, 'installation paths must contain no control characters: "%s\\nx"' % self.home, pid)
        tab = self.copy_of_build("tab\there")
        r, _ = self.install(program=tab)
        self.assertRefused(r, 'installation paths must contain no control characters: "%s"'
                           % tab.replace("\t", "\\t"), pid)
        self.assertEqual(watched(), before)
        with open(self.config, "w") as f:
            f.write('{"schema": 1, "node_id": "short"}')
        broken = watched()
        r, _ = self.install()
        self.assertRefused(r, "invalid node configuration", pid)
        self.assertEqual(watched(), broken)

        r, _ = self.install("extra")
        self.assertEqual((r.returncode, r.stderr), (2, b"install: unexpected arguments\n"))
        r, _ = self.run_program(BIN, "configure-service", "extra")
        self.assertEqual((r.returncode, r.stderr), (2, b"configure-service: unexpected arguments\n"))
        r, _ = self.run_program(BIN, "configure-service", env=self.env(SUDO_USER="alice"))
        self.assertEqual((r.returncode, r.stderr),
                         (1, b"deskvigil configure-service: run configure-service as your regular user, without sudo\n"))
        self.assertEqual(self.main_pid(), pid)

    def test_links_in_the_way(self):
        elsewhere = os.path.join(self.work, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(self.base, mode=0o700)
        bin_folder = os.path.dirname(self.installed)
        os.symlink(elsewhere, bin_folder)
        r, _ = self.install("--skip-hooks")
        self.assertRefused(r, 'install binary: program folder must be a folder: "%s"' % bin_folder)
        self.assertEqual(os.listdir(elsewhere), [])

        os.unlink(bin_folder)
        os.makedirs(bin_folder, mode=0o700)
        target = os.path.join(elsewhere, "program")
        with open(target, "w") as f:
            f.write("not ours")
        os.symlink(target, self.installed)
        r, _ = self.install("--skip-hooks")
        self.assertRefused(r, 'install binary: installed program must be a regular file: "%s"' % self.installed)
        self.assertEqual(read(target), b"not ours")
        self.assertEqual(sorted(os.listdir(self.base)), ["bin"], "nothing else was written")
        self.assertFalse(os.path.lexists(self.unit))

    def test_read_only_home(self):
        if os.geteuid() != 0:
            os.chmod(self.home, 0o555)
            self.addCleanup(os.chmod, self.home, 0o755)
            reason = "permission denied"
        else:
            # Modes do not bind root; an immutable folder does.
            if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", self.home]).returncode != 0:
                self.skipTest("no way to make the home read-only for root here")
            self.addCleanup(subprocess.run, ["chattr", "-i", self.home])
            reason = "operation not permitted"
        r, _ = self.install("--skip-hooks")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "deskvigil install: install binary: mkdir %s: %s\n" % (self.base, reason))
        self.assertFalse(os.path.exists(self.base))
        self.assertFalse(os.path.lexists(self.unit))


class Unit(InstallCase):
    def test_without_a_manager_the_unit_is_written_enabled_and_the_error_is_clear(self):
        self.um.set_no_manager(True)
        r, _ = self.install("--skip-hooks")
        self.assertEqual(r.returncode, 1)
        reason = ("configure login task: systemctl --user daemon-reload: the systemd user manager is not "
                  "running: \"Failed to connect to bus: No such file or directory\"")
        self.assertEqual(r.stderr.decode(), "deskvigil install: configure login service: %s\n" % reason)
        self.assertTrue(r.stdout.decode().endswith("自启动未完成：%s\n可手动启动：%s daemon\n" % (reason, self.installed)),
                        r.stdout.decode())
        self.assertEqual(read(self.installed), read(BIN))
        self.assertTrue(os.path.exists(self.config))
        self.assertTrue(os.path.islink(self.wants), "enabled for the next login with a manager")
        self.assertEqual(running(self.installed), [], "nothing was started")

        # No systemctl at all: the unit is linked into default.target by hand.
        os.unlink(self.wants)
        r, _ = self.install("--skip-hooks", env=self.env(PATH=self.agents))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"the systemd user manager is not running: systemctl is not on PATH\n", r.stderr)
        self.assertIn("可手动启动：%s daemon\n" % self.installed, r.stdout.decode())
        self.assertEqual(os.readlink(self.wants), self.unit)
        self.assert_systemd_reads(self.unit)

    def assert_systemd_reads(self, unit):
        """systemd-analyze --user verify, offline: a private runtime and configuration
        folder, no generators, no manual pages."""
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        scratch = tempfile.mkdtemp(prefix="dv-verify-")
        self.addCleanup(shutil.rmtree, scratch, True)
        for name in ("runtime", "config", "data", "generators"):
            os.makedirs(os.path.join(scratch, name), mode=0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": scratch, "XDG_RUNTIME_DIR": os.path.join(scratch, "runtime"),
               "XDG_CONFIG_HOME": os.path.join(scratch, "config"), "XDG_DATA_HOME": os.path.join(scratch, "data"),
               "SYSTEMD_ENVIRONMENT_GENERATOR_PATH": os.path.join(scratch, "generators")}
        r = subprocess.run(["systemd-analyze", "--user", "verify", "--man=no", "--generators=no", unit],
                           capture_output=True, env=env, timeout=RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn(UNIT.encode(), r.stdout + r.stderr, "no warning about the unit")

    def test_start_status_stop_and_restart_on_failure(self):
        self.seed_config()
        self.assertOk(self.install("--skip-hooks")[0])
        pid = self.wait_running()
        shown = self.um.show(UNIT, "LoadState", "UnitFileState", "ExecStart")
        self.assertEqual((shown["LoadState"], shown["UnitFileState"]), ("loaded", "enabled"))
        self.assertIn("path=%s " % self.installed, shown["ExecStart"])

        self.um.systemctl("stop", UNIT, check=True)
        self.assertFalse(alive(pid))
        self.assertEqual(self.um.show(UNIT, "ActiveState", "MainPID"), {"ActiveState": "inactive", "MainPID": "0"})
        self.um.systemctl("start", UNIT, check=True)
        pid = self.wait_running(other_than=pid)
        self.assertTrue(self.healthy())

        os.kill(pid, signal.SIGKILL)
        restarted = self.wait_running(other_than=pid)
        self.assertEqual(exe_of(restarted), self.installed)
        self.assertTrue(self.healthy(), "the restarted daemon serves again")

    def test_configure_service_for_the_running_program(self):
        self.seed_config()
        program = self.copy_of_build("elsewhere")
        r, _ = self.run_program(program, "configure-service")
        self.assertOk(r)
        self.assertEqual(r.stdout.decode(), "用户登录自启动已启用：%s\n日志：%s\n" % (UNIT, self.log))
        pid = self.wait_running()
        self.assertEqual(exe_of(pid), program)
        self.assertFalse(os.path.exists(os.path.dirname(self.installed)), "configure-service installs nothing")
        self.assertIn('ExecStart="%s" "daemon" "-config"' % program, read(self.unit).decode())


class BusyPort(InstallCase):
    # The unit's own RestartSec=60: the failed daemon waits, as it would at a login.
    restart_sec = None

    def test_a_daemon_that_cannot_listen_is_not_reported_as_started(self):
        self.seed_config()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
            held.bind((LOOPBACK, self.panel_port))
            held.listen()
            r, _ = self.install("--skip-hooks")
        self.assertEqual(r.returncode, 1, r.stdout)
        out, err = r.stdout.decode(), r.stderr.decode()
        self.assertIn("自启动未完成：configure login task: DeskVigil task did not start: %s ActiveState=" % UNIT, out)
        self.assertIn("可手动启动：%s daemon\n" % self.installed, out)
        self.assertTrue(err.startswith("deskvigil install: configure login service: configure login task: "
                                       "DeskVigil task did not start: "), err)
        self.assertNotIn("用户登录自启动已启用", out)
        self.assertEqual(self.main_pid(), 0)


if __name__ == "__main__":
    unittest.main()
