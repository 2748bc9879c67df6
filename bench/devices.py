#!/usr/bin/env python3
"""Desk devices under load, with simulated devices on pseudo-terminals
(tools/devsim): how long a hook post takes to reach a device as "AT+SESSION="
and as "AT+EVENT=", the daemon's CPU share while idle with devices online and
many sessions (and with selected ports that are absent), its memory per online
device, and how long a full synchronisation takes.

usage: devices.py DESKVIGIL [--sessions N] [--idle-seconds T] [--posts N]
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSIM = os.path.join(HERE, "..", "tools", "devsim", "devsim.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


class Sim:
    def __init__(self, folder, name, device_id):
        self.link = os.path.join(folder, name)
        self.record = os.path.join(folder, name + ".lines")
        open(self.record, "w").close()
        self.proc = subprocess.Popen([sys.executable, DEVSIM, "--link", self.link, "--record", self.record,
                                      "--id", device_id, "--sessions", "16", "--usage", "4"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().startswith("ready")
        self.seen = 0

    def wait_line(self, prefix, timeout=5):
        """The time the next line beginning with `prefix` was recorded (polled every 0.2 ms)."""
        deadline = time.monotonic() + timeout
        with open(self.record) as f:
            f.seek(self.seen)
            buffered = ""
            while time.monotonic() < deadline:
                chunk = f.read()
                if chunk:
                    buffered += chunk
                    while "\n" in buffered:
                        line, buffered = buffered.split("\n", 1)
                        if line.startswith(prefix):
                            self.seen = f.tell() - len(buffered.encode())
                            return time.monotonic()
                else:
                    time.sleep(0.0002)
        raise SystemExit(f"no {prefix} within {timeout}s")

    def skip_to_end(self):
        self.seen = os.path.getsize(self.record)

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Daemon:
    def __init__(self, binary, ports, home):
        self.panel, self.hook = free_port(), free_port()
        self.proc = subprocess.Popen([binary, "daemon", "-listen", f"127.0.0.1:{self.panel}", "-remote-listen",
                                      f"127.0.0.1:{free_port()}", "-hook-listen", f"127.0.0.1:{self.hook}",
                                      "-log-level", "warn", "-device-ports", ",".join(ports)],
                                     env={**os.environ, "HOME": home}, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.hook), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("daemon did not start")
                time.sleep(0.05)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.hook, timeout=10)

    def post(self, session_id, kind):
        body = json.dumps({"provider": "claude", "session_id": session_id, "event": kind, "cwd": "/home/dev/p"})
        self.conn.request("POST", "/v1/events", body, {"Content-Type": "application/json"})
        r = self.conn.getresponse()
        r.read()
        assert r.status == 202, r.status

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sessions", type=int, default=1000)
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--posts", type=int, default=200)
    a = ap.parse_args()

    folder = tempfile.mkdtemp()
    sims, daemons = [], []
    try:
        home = os.path.join(folder, "home")
        os.mkdir(home)
        base_rss = None

        # Memory before the devices exist (their links are absent) and once both are online.
        links = [os.path.join(folder, f"dev{i}") for i in range(2)]
        d = Daemon(a.binary, links, home)
        daemons.append(d)
        time.sleep(2)
        base_rss = rss_kib(d.proc.pid)
        began = time.monotonic()
        sims = [Sim(folder, f"dev{i}", f"{i + 1:x}" * 32) for i in range(2)]
        for s in sims:
            s.wait_line("AT+BATTERY=", timeout=15)
        print(f"two devices online {time.monotonic() - began:.2f} s after they appeared "
              "(a scan every 3 s, then 1.5 s of settling)")
        time.sleep(1)
        print(f"resident memory per online device: {(rss_kib(d.proc.pid) - base_rss) / 2:.0f} KiB")

        # Full synchronisation of 16 entries and 4 usage lines: from the first
        # LIST to the end of the usage, as the device received them.
        sim = Sim(folder, "dev-full", "f" * 32)
        sims.append(sim)
        d2_home = os.path.join(folder, "home2")
        os.mkdir(d2_home)
        full = Daemon(a.binary, [sim.link], d2_home)
        daemons.append(full)
        for i in range(16):
            full.post(f"full-{i:02d}", "working")
        t_list = sim.wait_line("AT+LIST?", timeout=15)
        t_end = sim.wait_line("AT+USAGECLEAR=", timeout=15)
        print(f"full sync of 16 entries (no usage here, one clear): {(t_end - t_list) * 1000:.1f} ms")
        full.stop()
        daemons.remove(full)

        # Hook post -> AT+SESSION= and -> AT+EVENT= on the first device.
        s0 = sims[0]
        session_lat, event_lat = [], []
        for i in range(a.posts):
            s0.skip_to_end()
            t0 = time.monotonic()
            d.post("latency", "working" if i % 2 == 0 else "permission_required")
            session_lat.append(s0.wait_line("AT+SESSION=") - t0)
            if i % 2 == 1:
                event_lat.append(s0.wait_line("AT+EVENT=") - t0)
        ms = lambda v: v * 1000
        print(f"hook post -> AT+SESSION=: median {ms(statistics.median(session_lat)):.2f} ms, "
              f"p99 {ms(percentile(session_lat, 99)):.2f} ms ({len(session_lat)} posts)")
        print(f"hook post -> AT+EVENT=: median {ms(statistics.median(event_lat)):.2f} ms, "
              f"p99 {ms(percentile(event_lat, 99)):.2f} ms ({len(event_lat)} posts)")

        # Idle with many sessions: two devices online, nothing changing.
        for i in range(a.sessions):
            d.post(f"idle-{i:05d}", "working")
        time.sleep(2)
        c0, t0 = cpu_seconds(d.proc.pid), time.monotonic()
        time.sleep(a.idle_seconds)
        share = (cpu_seconds(d.proc.pid) - c0) / (time.monotonic() - t0) * 100
        print(f"idle CPU, 2 devices online, {a.sessions} sessions: {share:.2f} % of a core over {a.idle_seconds:.0f} s")
        d.stop()
        daemons.clear()

        # Idle with 8 selected ports that are absent.
        absent = [os.path.join(folder, f"absent{i}") for i in range(8)]
        os.mkdir(os.path.join(folder, "home3"))
        d = Daemon(a.binary, absent, os.path.join(folder, "home3"))
        daemons.append(d)
        time.sleep(2)
        c0, t0 = cpu_seconds(d.proc.pid), time.monotonic()
        time.sleep(a.idle_seconds)
        share = (cpu_seconds(d.proc.pid) - c0) / (time.monotonic() - t0) * 100
        print(f"idle CPU, 8 selected absent ports: {share:.2f} % of a core over {a.idle_seconds:.0f} s")
    finally:
        for d in daemons:
            try:
                d.stop()
            except Exception:
                d.proc.kill()
        for s in sims:
            s.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
