#!/usr/bin/env python3
"""The self-update of the installed daemon, with the release repository on loopback:

1. a 60 MiB package holding a 120 MiB executable: how far the daemon's peak resident
   memory rises while it downloads, checks and unpacks it (target: 16 MiB at most), and
   the time from the 202 answer to the new daemon answering /healthz (target: 5 s);
2. a package whose archive expands to 300 MiB of zeros: the rise of the daemon's peak
   resident memory while it reads and refuses it.

The login unit runs under the stand-in `systemctl --user` of tools/systemctl in a
temporary home; no real service manager is asked.

usage: update.py DESKVIGIL
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from daemon import PASSWORD, free_port, request  # noqa: E402
from releases import API, RAW, ReleaseServer, Zeros, entry, file_entry, rebuilt, tar_gz  # noqa: E402
from standin import UserManager, wait_for  # noqa: E402

OLD, NEW, LATER = "0.7.3", "0.7.4", "0.7.5"
COMMIT = "be7c" * 10
MiB = 1 << 20
RSS_TARGET_MIB = 16
HEALTHY_TARGET = 5.0


def vm_hwm(pid):
    """The process's peak resident memory in KiB, None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def package(executable, extra, version):
    """deskvigil-v<version>-linux-amd64.tar.gz holding `executable` and the (name, size,
    reader) entries of `extra`."""
    top = "deskvigil-v%s-linux-amd64/" % version
    entries = [(entry(top + name, size), reader) for name, size, reader in extra]
    if executable is not None:
        entries.append(file_entry(top + "deskvigil", executable))
    return tar_gz(entries)


class Bench:
    def __init__(self, program):
        self.program = os.path.realpath(program)
        self.work = tempfile.mkdtemp(prefix="dv-update-bench-")
        self.um = UserManager()
        self.home = self.um.home
        self.releases = ReleaseServer(self.work)
        self.um.reach_from_services(**self.releases.environment())
        self.panel_port = self.seed()
        r = subprocess.run([self.program, "install", "--skip-hooks"], env=self.env(), capture_output=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise SystemExit("install failed: %s" % r.stderr.decode())
        self.wait_healthy()
        r = self.panel("POST", "/v1/auth/setup", {"password": PASSWORD})
        self.cookie = r.cookie_value()

    def env(self):
        env = dict(self.um.env)
        env["PATH"] = os.pathsep.join([self.um.bin, "/usr/bin", "/bin"])
        return env

    def seed(self):
        base = os.path.join(self.home, ".deskvigil")
        port = free_port()
        d = subprocess.Popen([self.program, "daemon", "-listen", "127.0.0.1:%d" % port,
                              "-remote-listen", "127.0.0.1:%d" % free_port(),
                              "-hook-listen", "127.0.0.1:%d" % free_port()],
                             env=dict(self.env(), HOME=self.home), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(base, "config.json")))
        wait_for(self.answers(port))
        d.terminate()
        d.wait(10)
        with open(os.path.join(base, "config.json")) as f:
            config = json.load(f)
        config.update(listen="127.0.0.1:%d" % port, hook_listen="127.0.0.1:%d" % free_port(),
                      remote_listen="127.0.0.1:%d" % free_port(), devices_enabled=False)
        with open(os.path.join(base, "config.json"), "w") as f:
            json.dump(config, f)
        return port

    @staticmethod
    def answers(port):
        def ok():
            try:
                return request(port, "GET", "/healthz", timeout=1).status == 200
            except OSError:
                return False
        return ok

    def wait_healthy(self, timeout=30):
        return wait_for(self.answers(self.panel_port), timeout=timeout, step=0.01)

    def panel(self, method, path, body=None):
        headers = {"Origin": "http://127.0.0.1:%d" % self.panel_port, "Content-Type": "application/json"}
        if getattr(self, "cookie", None):
            headers["Cookie"] = "deskvigil_panel=" + self.cookie
        return request(self.panel_port, method, path, body=body, headers=headers, timeout=60)

    def main_pid(self):
        return int(self.um.show("deskvigil.service", "MainPID")["MainPID"])

    def publish(self, data, version):
        name = "deskvigil-v%s-linux-amd64.tar.gz" % version
        path = os.path.join(self.work, "package")
        with open(path, "wb") as f:
            f.write(data)
        raw = "%s%s/service/v%s/" % (RAW, COMMIT, version)
        self.releases.serve({
            API + "/branches/main": {"body": json.dumps({"commit": {"id": COMMIT}})},
            "%s/contents/service?ref=%s" % (API, COMMIT): {"body": json.dumps([{"name": "v" + version, "type": "dir"}])},
            "%s/contents/service/v%s?ref=%s" % (API, version, COMMIT): {"body": json.dumps(
                [{"name": name, "type": "file", "size": len(data)}])},
            raw + "SHA256SUMS": {"body": "%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)},
            raw + name: {"body_file": path},
        })

    def upgrade(self, data, version):
        """Publishes, checks and upgrades; answers the daemon's peak memory rise (MiB), the
        seconds from the 202 to a healthy new daemon (None when the upgrade fails) and the
        operation's end."""
        self.publish(data, version)
        pid = self.main_pid()
        assert self.panel("POST", "/v1/update/check", {}).status == 200
        before = vm_hwm(pid)
        r = self.panel("POST", "/v1/update/upgrade", {"target_version": version})
        assert r.status == 202, r
        accepted = time.monotonic()
        peak = before
        journal = os.path.join(self.home, ".deskvigil", "updates", "state.json")

        def phase():
            try:
                with open(journal) as f:
                    return json.load(f).get("phase")
            except (OSError, ValueError):
                return None

        healthy_after = None
        while time.monotonic() - accepted < 120:
            hwm = vm_hwm(pid)
            if hwm is not None:
                peak = max(peak, hwm)
            p = phase()
            if p == "failed":
                break
            if p == "succeeded" and self.main_pid() not in (0, pid) and self.answers(self.panel_port)():
                healthy_after = time.monotonic() - accepted
                break
            time.sleep(0.005)
        return (peak - before) / 1024, healthy_after, phase()

    def close(self):
        self.um.close()
        self.releases.close()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    program = sys.argv[1]
    with open(program, "rb") as f:
        build = f.read()
    new = rebuilt(build, OLD, NEW)
    # 120 MiB: the build, 60 MiB that do not compress and zeros; never read by the loader.
    noise = 60 * MiB - len(new) // 2
    executable = new + os.urandom(noise) + bytes(120 * MiB - len(new) - noise)
    large = package(executable, [], NEW)
    bomb = package(None, [("zeros", 100 * MiB, Zeros(100 * MiB)), ("more", 100 * MiB, Zeros(100 * MiB)),
                          ("most", 100 * MiB, Zeros(100 * MiB))], LATER)

    bench = Bench(program)
    try:
        # Each on a daemon of its own: the first upgrade's new daemon meets the archive of zeros.
        rise, healthy, end = bench.upgrade(large, NEW)
        print("%.1f MiB package, %d MiB executable: %s, peak RSS rise %.1f MiB (target <= %d)"
              % (len(large) / MiB, len(executable) // MiB, end, rise, RSS_TARGET_MIB))
        print("202 to the new daemon healthy: %s (target < %.0f s)"
              % ("%.2f s" % healthy if healthy is not None else "never", HEALTHY_TARGET))
        bench.cookie = None
        bench.cookie = bench.panel("POST", "/v1/auth/login", {"password": PASSWORD}).cookie_value()
        rise, _, end = bench.upgrade(bomb, LATER)
        print("300 MiB of zeros behind a %.1f MiB archive: refused (%s), peak RSS rise %.1f MiB (target <= %d)"
              % (len(bomb) / MiB, end, rise, RSS_TARGET_MIB))
    finally:
        bench.close()


if __name__ == "__main__":
    main()
