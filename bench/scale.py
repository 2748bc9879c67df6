#!/usr/bin/env python3
"""The serving node at scale: N sessions, S subscribers streaming over TLS, and
a steady flow of hook events. Prints the daemon's resident memory (now and
peak) and its CPU share over the measured window, with what the subscribers
received.

usage: scale.py DESKVIGIL [--sessions N] [--subscribers S] [--rate EVENTS_PER_S] [--seconds T] [--alert-every N]
"""
import argparse
import http.client
import json
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Subscriber(threading.Thread):
    """Registers, opens the stream and reads it to the end, counting envelopes;
    reports every 10 s so that its lease stays alive."""

    def __init__(self, port, token, index, stop):
        super().__init__(daemon=True)
        self.port, self.token, self.index, self.stop = port, token, index, stop
        self.bytes = self.snapshots = self.alerts = 0
        self.ended = None
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE

    def post(self, path, body, credential):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=10)
        c.request("POST", path, json.dumps(body),
                  {"Content-Type": "application/json", "Authorization": "Bearer " + credential})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def run(self):
        status, data = self.post("/v2/subscriptions/register", {
            "protocol": 2, "node_id": "%064x" % (self.index + 1), "name": f"bench{self.index}",
            "active": True, "generation": "f" * 64}, self.token)
        if status != 201:
            self.ended = f"register answered {status}"
            return
        lease = json.loads(data)["lease"]
        threading.Thread(target=self.report, args=(lease,), daemon=True).start()
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=30)
        c.request("GET", "/v2/subscriptions/stream", headers={"Authorization": "Bearer " + lease})
        r = c.getresponse()
        tail = b""
        while not self.stop.is_set():
            chunk = r.read1(1 << 20)
            if not chunk:
                self.ended = "stream ended"
                return
            self.bytes += len(chunk)
            text = tail + chunk
            self.snapshots += text.count(b"\nevent: snapshot\n")
            self.alerts += text.count(b"\nevent: alert\n")
            tail = text[-32:]

    def report(self, lease):
        while not self.stop.wait(10):
            self.post("/v2/subscriptions/report", {"active": True, "generation": "f" * 64}, lease)


def main():
    # A run cut short by a signal still stops the daemon it started (below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sessions", type=int, default=10000)
    ap.add_argument("--subscribers", type=int, default=3)
    ap.add_argument("--rate", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--maps", action="store_true", help="print the daemon's largest memory mappings at the end")
    ap.add_argument("--alert-every", type=int, default=50, help="one event in N completes a task (0: none)")
    a = ap.parse_args()

    home = tempfile.mkdtemp()
    panel, remote, hook = free_port(), free_port(), free_port()
    daemon = subprocess.Popen([a.binary, "daemon", "-listen", f"127.0.0.1:{panel}", "-remote-listen",
                               f"127.0.0.1:{remote}", "-hook-listen", f"127.0.0.1:{hook}", "-log-level", "warn"],
                              env={**os.environ, "HOME": home}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    try:
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", hook), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise SystemExit("daemon did not start")
                time.sleep(0.05)
        hooks = http.client.HTTPConnection("127.0.0.1", hook, timeout=10)

        def event(i, kind):
            body = json.dumps({"provider": "codex", "session_id": f"scale-{i:05d}", "event": kind,
                               "cwd": "/home/dev/project", "turn_id": "t1", "tool_use_id": f"u{random.random()}"})
            hooks.request("POST", "/v1/events", body, {"Content-Type": "application/json"})
            r = hooks.getresponse()
            r.read()
            assert r.status == 202, r.status

        for i in range(a.sessions):
            event(i, "working")
        idle = proc_status(daemon.pid, "VmRSS")

        token = json.load(open(os.path.join(home, ".deskvigil", "server.json")))["token"]
        subs = [Subscriber(remote, token, i, stop) for i in range(a.subscribers)]
        for s in subs:
            s.start()
        time.sleep(1)

        # The steady flow: `rate` events a second, spread evenly, over random sessions.
        cpu0, t0 = cpu_seconds(daemon.pid), time.monotonic()
        sent, peak = 0, 0.0
        while (now := time.monotonic()) - t0 < a.seconds:
            due = int((now - t0) * a.rate)
            while sent < due:
                # One event in N completes a task, which raises an alert.
                alert = a.alert_every > 0 and sent % a.alert_every == a.alert_every - 1
                event(random.randrange(a.sessions), "completed" if alert else "working")
                sent += 1
            peak = max(peak, proc_status(daemon.pid, "VmRSS"))
            time.sleep(0.005)
        elapsed = time.monotonic() - t0
        cpu = (cpu_seconds(daemon.pid) - cpu0) / elapsed
        rss = proc_status(daemon.pid, "VmRSS")
        print(f"{a.sessions} sessions, {a.subscribers} subscribers, {sent / elapsed:.0f} events/s for {elapsed:.0f} s: "
              f"resident {rss:.1f} MiB (peak {peak:.1f}, after loading the sessions {idle:.1f}), "
              f"CPU {cpu * 100:.0f}% of one core")
        if a.maps:
            maps, current = [], None
            for line in open(f"/proc/{daemon.pid}/smaps"):
                if "-" in line.split()[0] and not line.startswith(("Rss", "Pss")):
                    current = line.split()
                elif line.startswith("Rss:") and current:
                    maps.append((int(line.split()[1]), current[0], current[-1] if len(current) > 5 else "[anon]"))
            for kib, where, name in sorted(maps, reverse=True)[:12]:
                print(f"  {kib / 1024:7.1f} MiB  {where}  {name}")
        for s in subs:
            state = s.ended or "streaming"
            print(f"  subscriber {s.index}: {s.snapshots} snapshots, {s.alerts} alerts, "
                  f"{s.bytes / 2**20:.0f} MiB received, {state}")
    finally:
        stop.set()
        daemon.terminate()
        try:
            daemon.wait(10)
        except subprocess.TimeoutExpired:
            daemon.kill()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
