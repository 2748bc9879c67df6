#!/usr/bin/env python3
"""How long `deskvigil install --skip-hooks` takes with a running user manager (the
target is 5 s): a first install, the same install again (the daemon stopped and
started), and an upgrade from another build while the daemon runs. The manager is
the stand-in `systemctl --user` of tools/systemctl, in a temporary home; no real
service manager is asked.

usage: install.py DESKVIGIL [--runs N]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from standin import UserManager  # noqa: E402

TARGET = 5.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seed(program, home):
    """Configuration and credentials from one daemon start, then loopback ports."""
    config = os.path.join(home, ".deskvigil", "config.json")
    env = dict(os.environ, HOME=home, DESKVIGIL_RELEASE_ORIGIN="https://127.0.0.1:9")
    d = subprocess.Popen([program, "daemon", "-listen", "127.0.0.1:%d" % free_port(),
                          "-remote-listen", "127.0.0.1:%d" % free_port(), "-hook-listen",
                          "127.0.0.1:%d" % free_port()], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while not os.path.exists(config) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    d.terminate()
    d.wait(timeout=10)
    with open(config) as f:
        doc = json.load(f)
    doc.update(listen="127.0.0.1:%d" % free_port(), hook_listen="127.0.0.1:%d" % free_port(),
               remote_listen="127.0.0.1:%d" % free_port(), devices_enabled=False)
    with open(config, "w") as f:
        json.dump(doc, f)


def timed(program, env):
    began = time.monotonic()
    r = subprocess.run([program, "install", "--skip-hooks"], env=env, capture_output=True, timeout=60)
    took = time.monotonic() - began
    if r.returncode != 0:
        raise SystemExit("install failed: %s" % r.stderr.decode())
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    figures = {"first install": [], "same install again": [], "upgrade while running": []}
    for _ in range(args.runs):
        work = tempfile.mkdtemp(prefix="dv-bench-install-")
        try:
            upgrade = os.path.join(work, "deskvigil")
            with open(program, "rb") as src, open(upgrade, "wb") as dst:
                dst.write(src.read() + b"\0another build\0")
            os.chmod(upgrade, 0o755)
            with UserManager() as um:
                um.systemctl("set-environment", "DESKVIGIL_RELEASE_ORIGIN=https://127.0.0.1:9",
                             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + os.path.join(work, "none"), check=True)
                seed(program, um.home)
                env = dict(um.env, PATH=um.bin + os.pathsep + "/usr/bin:/bin")
                figures["first install"].append(timed(program, env))
                figures["same install again"].append(timed(program, env))
                figures["upgrade while running"].append(timed(upgrade, env))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for name, values in figures.items():
        print("install: %-22s median %.2f s, max %.2f s (target %.0f s)" %
              (name, statistics.median(values), max(values), TARGET))


if __name__ == "__main__":
    main()
