"""Desk devices end to end: the real daemon with simulated devices on
pseudo-terminals (tools/devsim), hook posts as the agents send them, and the
panel's device and serial-port endpoints read with an HTTP client of the
standard library."""
import base64
import hashlib
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from daemon import COOKIE, SANITIZED, SLACK, ApiAssertions, Daemon, post_large, wait_for
from releases import API, RAW, ReleaseServer

DEVSIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devsim", "devsim.py")
ID_A = "a" * 32
ID_B = "b" * 32


class Sim:
    """One simulated device: its stable link, its record of received lines, its control."""

    def __init__(self, folder, name, device_id, *args):
        self.link = os.path.join(folder, name)
        self.record = os.path.join(folder, name + ".lines")
        self.proc = subprocess.Popen([sys.executable, DEVSIM, "--link", self.link, "--record", self.record,
                                      "--id", device_id, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.buffered = b""
        ready = self.readline().split()
        assert ready and ready[0] == "ready", ready

    def readline(self, timeout=5):
        """One line of the simulator's output, within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffered:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                raise AssertionError("simulator silent for %ss" % timeout)
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("simulator gone")
            self.buffered += chunk
        line, self.buffered = self.buffered.split(b"\n", 1)
        return line.decode()

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        return self.readline()

    def control(self, command):
        answer = self.send(command).strip()
        assert answer.startswith("ok"), (command, answer)
        return answer

    def state(self):
        answer = self.send("state")
        assert answer.startswith("state "), answer
        return json.loads(answer[len("state "):])

    def lines(self, prefix=""):
        try:
            with open(self.record) as f:
                return [l.rstrip("\n") for l in f if l.startswith(prefix)]
        except FileNotFoundError:
            return []

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except BrokenPipeError:
                pass


def image(size, version=b"1.3", project=b"deskvigil_esp32"):
    """An application image as the devices take it: the header fields they check, varied bytes after."""
    data = bytearray((i * 7 + i // 1024) & 0xFF for i in range(size))
    data[0:112] = bytes(112)
    data[0] = 0xE9
    data[12:14] = (5).to_bytes(2, "little")
    data[32:36] = (0xABCD5432).to_bytes(4, "little")
    data[48:48 + len(version)] = version
    data[80:80 + len(project)] = project
    return bytes(data)


def event(session_id, name, **extra):
    body = {"provider": "claude", "session_id": session_id, "event": name, "cwd": "/work/" + session_id}
    body.update(extra)
    return body


class DeviceTest(ApiAssertions, unittest.TestCase):
    """A daemon whose selected ports are simulated devices."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="deskvigil-dev-")
        self.sims = []
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.close()
        for s in self.sims:
            s.close()

    def sim(self, name, device_id, *args):
        s = Sim(self.dir, name, device_id, *args)
        self.sims.append(s)
        return s

    def daemon(self, ports, *args, env=None, home=None):
        d = Daemon(home=home, args=["-device-ports", ",".join(ports), *args], log_level="debug",
                   env=dict({"TZ": "UTC"}, **(env or {})))
        self.daemons.append(d)
        d.start()
        self.cookie = d.setup_password() if home is None else d.login()
        return d

    def devices(self, d):
        r = d.panel("GET", "/v1/devices", cookie=self.cookie)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def device(self, d, device_id):
        for v in self.devices(d):
            if v["device_id"] == device_id:
                return v
        return None

    def wait_state(self, d, device_id, state, timeout=10):
        got = wait_for(lambda: (self.device(d, device_id) or {}).get("state") == state, timeout=timeout * SLACK)
        self.assertTrue(got, "device %s never %s: %r\n%s" % (device_id, state, self.device(d, device_id), d.log()[-3000:]))

    def act(self, d, device_id, action, body=None, method="POST"):
        return d.panel(method, "/v1/devices/%s/%s" % (device_id, action), body={} if body is None else body,
                       cookie=self.cookie, origin=True)

    # ---- bringing a device up ----------------------------------------------

    def test_initialisation_selection_and_fields(self):
        sim = self.sim("dev", ID_A, "--sessions", "3", "--usage", "4")
        d = self.daemon([sim.link])
        for sid, name in [("s-work", "working"), ("s-wait", "permission_required"), ("s-done", "completed"),
                          ("s-idle", "started"), ("s-more", "working")]:
            d.post_event(event(sid, name))
        self.wait_state(d, ID_A, "online")
        ops = [l.split("=")[0].split("?")[0] for l in sim.lines("AT+")]
        self.assertEqual(ops[:4], ["AT+HELLO", "AT+TIME", "AT+LIST", "AT+SYNCBEGIN"])
        begin = ops.index("AT+SYNCEND")
        self.assertEqual(ops[begin + 1:begin + 3], ["AT+LIST", "AT+USAGECLEAR"])
        self.assertEqual(ops[begin + 3:begin + 10], ["AT+TFTBRIGHT", "AT+LEDBRIGHT", "AT+TFTROTATE", "AT+CLOCKTHEME",
                                                     "AT+CLOCKRGB", "AT+OTA", "AT+BATTERY"])
        v = self.device(d, ID_A)
        self.assertEqual(v["port"], sim.link)
        self.assertEqual(v["max_sessions"], 3)
        self.assertEqual(v["connection_type"], "local")
        self.assertEqual((v["can_configure"], v["can_eject"], v["can_reconnect"]), (True, True, False))
        self.assertEqual(v["action_path"], "/v1/devices/" + ID_A)
        self.assertEqual(v["settings"], {"tft_brightness": 80, "led_brightness": 30, "rotation": 0})
        self.assertEqual(list(v)[:4], ["firmware_update", "clock_theme", "clock_rgb", "ota"])
        self.assertEqual(v["firmware_update"]["can_check"], True)

        # Three entries: the waiting one first, then the finished, then the busy ones by identity.
        entries = wait_for(lambda: sim.state()["entries"] if len(sim.state()["entries"]) == 3 else None, timeout=5)
        self.assertTrue(entries, sim.state())
        states = sorted((e["fields"][1] for e in entries.values()))
        self.assertIn("permission_required", states)
        self.assertEqual(len(states), 3)
        state = sim.state()
        self.assertEqual(state["epoch"], wait_for(lambda: self._epoch(sim)))
        for key, e in state["entries"].items():
            line = [l for l in sim.lines("AT+SESSION=") if l.split(",")[1] == key][-1]
            fields = line[len("AT+SESSION="):].split(",")
            self.assertEqual(len(fields), 15, line)
            self.assertEqual(fields[3], "claude")
            self.assertEqual(fields[13], "LOCAL")

    def _epoch(self, sim):
        begins = sim.lines("AT+SYNCBEGIN=")
        return begins[-1].split("=")[1].split(",")[0] if begins else None

    def test_changes_deletions_and_alerts(self):
        sim = self.sim("dev", ID_A, "--sessions", "2")
        d = self.daemon([sim.link])
        d.post_event(event("one", "working"))
        self.wait_state(d, ID_A, "online")
        self.assertTrue(wait_for(lambda: len(sim.state()["entries"]) == 1, timeout=5))
        key, entry = next(iter(sim.state()["entries"].items()))
        revision = entry["revision"]

        d.post_event(event("one", "permission_required"))
        self.assertTrue(wait_for(lambda: sim.state()["entries"][key]["revision"] == revision + 1, timeout=5),
                        sim.state())
        events = wait_for(lambda: sim.state()["events"], timeout=5)
        self.assertTrue(events, sim.lines())
        self.assertEqual(events[-1][2:5], [key, "claude", "permission_required"])

        d.post_event(event("one", "ended"))
        self.assertTrue(wait_for(lambda: key not in sim.state()["entries"], timeout=5), sim.state())
        self.assertTrue(any(l.endswith("," + key) for l in sim.lines("AT+DELETE=")))

    def test_usage_and_clock_under_a_zone(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link], env={"TZ": "Asia/Shanghai"})
        self.wait_state(d, ID_A, "online")
        time_line = sim.lines("AT+TIME=")[0]
        ms, offset = time_line[len("AT+TIME="):].split(",")
        self.assertEqual(offset, "480")
        self.assertLess(abs(int(ms) - time.time() * 1000), 60_000)
        # No Codex usage here: the usage entries are cleared.
        self.assertTrue(sim.lines("AT+USAGECLEAR="))

    def test_battery_count_without_peripherals(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link])
        self.wait_state(d, ID_A, "online")
        self.assertTrue(wait_for(lambda: sim.lines("AT+BATTERY="), timeout=5))
        self.assertEqual(sim.lines("AT+BATTERY=")[-1].split(",")[1:], ["0"])

    # ---- the endpoints -------------------------------------------------------

    def test_device_endpoints(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link])
        self.wait_state(d, ID_A, "online")
        base = "/v1/devices/" + ID_A

        cases = [
            # (method, path, body, status, text)
            ("PATCH", "/settings", {"rotation": 45}, 400, "invalid rotation"),
            ("PATCH", "/settings", {"rotation": 90, "led_brightness": 1}, 400, "exactly one setting required"),
            ("PATCH", "/settings", {"led_brightness": None}, 400, "integer setting required"),
            ("PATCH", "/settings", {"led_brightness": 101}, 400, "brightness must be between 0 and 100 percent"),
            ("PATCH", "/settings", {"clock_theme": "mint"}, 400, "invalid clock theme"),
            ("PATCH", "/settings", {"clock_rgb": {"r": 0, "g": 0}}, 400, "clock RGB requires integer r, g and b channels"),
            ("PATCH", "/settings", {"clock_rgb": {"r": 0, "g": 0, "b": 256}}, 400,
             "clock RGB channels must be between 0 and 255"),
            ("PATCH", "/settings", {"volume": 3}, 400, "unknown setting"),
            ("PATCH", "/settings", {"volume": "x"}, 400, "integer setting required"),
            ("POST", "/show-info", {"seconds": 61}, 400, "seconds must be between 0 and 60"),
            ("POST", "/eject", {"x": 1}, 400, "invalid JSON"),
            ("GET", "/eject", None, 405, "method not allowed"),
            ("POST", "/update", {}, 405, "method not allowed"),
            ("POST", "/update/check", "null", 400, "JSON object required"),
            ("POST", "/update/upgrade", {}, 400, "target_version is required"),
            ("POST", "/update/upgrade", {"target_version": "v9.9"}, 409,
             "device not ready: check the latest firmware release first"),
            ("POST", "/upgrade", {}, 400, "application/octet-stream required"),
            ("GET", "/upgrade", None, 405, "method not allowed"),
            ("POST", "/nothing", {}, 404, "404 page not found"),
            ("POST", "/a/b/c", {}, 404, "404 page not found"),
        ]
        for method, sub, body, status, text in cases:
            with self.subTest(method=method, path=sub):
                r = d.panel(method, base + sub, body=body, cookie=self.cookie, origin=True,
                            headers={"Content-Type": "application/json"} if body == "null" else None)
                self.assertError(r, status, text)
        r = d.panel("POST", base + "/update", body={}, cookie=self.cookie, origin=True)
        self.assertEqual(r.headers["Allow"], "GET")
        self.assertError(d.panel("POST", "/v1/devices/" + "a" * 31 + "/eject", body={}, cookie=self.cookie,
                                 origin=True), 404, "404 page not found")
        # The firmware view needs no Origin; every change does.
        view = d.panel("GET", base + "/update", cookie=self.cookie)
        self.assertEqual(view.status, 200, view)
        self.assertEqual(view.json()["model"], "DV-C3")
        # A check that cannot reach the repository (nothing listens where the tests point it) answers 502
        # with the view, which carries the failure.
        failed = self.act(d, ID_A, "update/check")
        self.assertEqual(failed.status, 502, failed)
        self.assertTrue(failed.json()["check_error"].startswith("fetch firmware release: "), failed.json())
        self.assertEqual(self.device(d, ID_A)["firmware_update"]["check_error"], failed.json()["check_error"])
        self.assertError(d.panel("PATCH", base + "/settings", body={"rotation": 90}, cookie=self.cookie), 403,
                         "same-origin request required")
        self.assertError(d.panel("GET", "/v1/devices"), 401, "login required")

        # Requests reach the device.
        r = self.act(d, ID_A, "settings", {"tft_brightness": 40}, method="PATCH")
        self.assertEqual(r.status, 202, r)
        self.assertTrue(wait_for(lambda: (self.device(d, ID_A)["settings"]["tft_brightness"] == 40), timeout=5))
        self.assertTrue(wait_for(lambda: self.act(d, ID_A, "settings", {"clock_rgb": {"r": 1, "g": 2, "b": 3}},
                                                  method="PATCH").status == 202, timeout=5))
        self.assertTrue(wait_for(lambda: self.device(d, ID_A).get("clock_rgb") == {"r": 1, "g": 2, "b": 3}, timeout=5))
        self.assertTrue(wait_for(lambda: self.act(d, ID_A, "show-info", {}).status == 202, timeout=5))
        self.assertTrue(wait_for(lambda: "AT+SHOWINFO=10" in sim.lines(), timeout=5))
        self.assertIn("AT+TFTBRIGHT=40", sim.lines())
        self.assertIn("AT+CLOCKRGB=1,2,3", sim.lines())

        # Errors of unknown devices.
        other = "/v1/devices/" + "c" * 32
        self.assertError(d.panel("POST", other + "/eject", body={}, cookie=self.cookie, origin=True), 404,
                         "unknown device")
        self.assertError(d.panel("PATCH", other + "/settings", body={"rotation": 90}, cookie=self.cookie,
                                 origin=True), 503, "device offline")

    def test_serial_port_selection(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link])
        self.wait_state(d, ID_A, "online")
        r = d.panel("GET", "/v1/serial-ports", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Cache-Control"], "no-store")
        view = r.json()
        self.assertEqual(view["selected_ports"], [sim.link])
        self.assertEqual((view["enabled"], view["configurable"]), (True, True))
        port = [p for p in view["ports"] if p["name"] == sim.link][0]
        self.assertEqual((port["present"], port["selected"], port["state"]), (True, True, "online"))

        def select(names):
            return d.panel("PATCH", "/v1/serial-ports", body={"selected_ports": names}, cookie=self.cookie,
                           origin=True)
        self.assertError(select(["/dev/not-listed"]), 400, "select a listed serial port")
        self.assertError(select([sim.link, sim.link]), 400, "duplicate serial port selection")
        self.assertError(d.panel("PATCH", "/v1/serial-ports", body={}, cookie=self.cookie, origin=True), 400,
                         "selected_ports must be an array of at most 128 serial port names")

        # Deselected: released, saved, and the device lists offline without a port.
        r = select([])
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["selected_ports"], [])
        v = self.device(d, ID_A)
        self.assertEqual((v["state"], v["port"]), ("offline", ""))
        with open(os.path.join(d.config_dir, "config.json")) as f:
            self.assertEqual(json.load(f)["device_ports"], [])
        # The link is no longer selected, so no longer present: it cannot be chosen again.
        self.assertError(select([sim.link]), 400, "select a listed serial port")

    def test_eject_and_reconnect(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link])
        self.wait_state(d, ID_A, "online")
        r = self.act(d, ID_A, "eject")
        self.assertEqual(r.status, 200, r)
        v = self.device(d, ID_A)
        self.assertEqual((v["state"], v["port"], v["can_reconnect"], v["can_eject"]),
                         ("released", sim.link, True, False))
        # The port is closed: another program may open it now.
        fd = os.open(sim.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        os.close(fd)
        opened = len(sim.lines("AT+HELLO="))
        d.wait_for_log("reason=released", timeout=10 * SLACK)
        self.assertEqual(len(sim.lines("AT+HELLO=")), opened, "not probed while released")
        self.assertEqual(self.act(d, ID_A, "reconnect").status, 202)
        self.wait_state(d, ID_A, "online")

    def test_restart_brings_a_new_epoch(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link])
        self.wait_state(d, ID_A, "online")
        first = self._epoch(sim)
        r = d.panel("POST", "/v1/restart", body={}, cookie=self.cookie, origin=True)
        self.assertEqual(r.status, 202, r)
        self.assertTrue(wait_for(lambda: len(sim.lines("AT+SYNCBEGIN=")) >= 2, timeout=15 * SLACK), sim.lines())
        self.assertNotEqual(self._epoch(sim), first)

    def test_devices_disabled(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link], "-devices-enabled=false")
        self.assertEqual(self.devices(d), [])
        view = d.panel("GET", "/v1/serial-ports", cookie=self.cookie).json()
        self.assertEqual(view, {"ports": [], "selected_ports": [], "enabled": False, "configurable": False})
        self.assertError(d.panel("PATCH", "/v1/serial-ports", body={"selected_ports": []}, cookie=self.cookie,
                                 origin=True), 503, "serial port selection unavailable")
        self.assertError(self.act(d, ID_A, "eject"), 404, "404 page not found")
        self.assertEqual(sim.lines(), [], "no serial port is opened")

    # ---- firmware ----------------------------------------------------------------

    def release_server(self, model, version, data):
        """A release repository publishing `data` as the newest release of `model`. Answers the
        daemon's environment for it; self.publish() changes what it serves from the next request on."""
        self.releases = ReleaseServer(self.dir)
        self.addCleanup(self.releases.close)
        self.publish(model, version, data)
        return self.releases.environment()

    def publish(self, model, version, data, commit="c0ffee" * 6 + "beef", asset_bytes=None, answers=None):
        """What the release server answers: `data` as the newest release of `model` at `commit`, with
        `asset_bytes` served in place of the image when given; `answers` overrides single answers,
        keyed "branch", "versions", "assets", "sums" or "asset"."""
        asset = "deskvigil-%s-%s.bin" % (model, version)
        api = API
        raw = RAW + "%s/device/%s/%s/" % (commit, model, version)
        served = data if asset_bytes is None else asset_bytes
        paths = {
            "branch": api + "/branches/main",
            "versions": "%s/contents/device/%s?ref=%s" % (api, model, commit),
            "assets": "%s/contents/device/%s/%s?ref=%s" % (api, model, version, commit),
            "sums": raw + "SHA256SUMS",
            "asset": raw + asset,
        }
        routes = {
            paths["branch"]: {"body": json.dumps({"commit": {"id": commit}})},
            paths["versions"]: {"body": json.dumps([{"name": "v0.9", "type": "dir"}, {"name": version, "type": "dir"}])},
            paths["assets"]: {"body": json.dumps([{"name": asset, "type": "file", "size": len(data)}])},
            paths["sums"]: {"body": "%s  %s\n" % (hashlib.sha256(data).hexdigest(), asset)},
            paths["asset"]: {"body_base64": base64.b64encode(served).decode()},
        }
        for key, answer in (answers or {}).items():
            routes[paths[key]] = answer
        self.releases.serve(routes)

    def test_firmware_upgrades(self):
        # Two devices, upgraded at once: one from an uploaded image, one from the newest release.
        up = self.sim("up", ID_A, "--ota-restart-ms", "300")
        online = self.sim("online", ID_B, "--ota-restart-ms", "300")
        published = image(50 * 1024 + 3, version=b"1.1")
        env = self.release_server("DV-C3", "v1.1", published)
        d = self.daemon([up.link, online.link], env=env)
        self.wait_state(d, ID_A, "online")
        self.wait_state(d, ID_B, "online")

        # Uploads: what is refused before anything reaches the device.
        base = "/v1/devices/" + ID_A

        def upload(body, content_type="application/octet-stream"):
            return d.panel("POST", base + "/upgrade", body=body, cookie=self.cookie, origin=True,
                           headers={"Content-Type": content_type})

        self.assertError(upload(image(4096), "application/json"), 400, "application/octet-stream required")
        self.assertError(upload(b"not an image", "application/octet-stream; charset=binary"), 400,
                         "expected an ESP32-C3 application .bin")
        self.assertError(upload(image(4096, project=b"other")), 400, "firmware belongs to another project")
        too_big = post_large(d.panel_port, base + "/upgrade", b"\0" * (4 * 1024 * 1024 + 1),
                             headers={"Content-Type": "application/octet-stream", "Origin": d.origin,
                                      "Cookie": "%s=%s" % (COOKIE, self.cookie)})
        self.assertError(too_big, 413, "firmware upload exceeds limit or is incomplete")
        self.assertError(d.panel("POST", base + "/cancel-upgrade", body="null", cookie=self.cookie, origin=True,
                                 headers={"Content-Type": "application/json"}), 400, "JSON object required")
        self.assertError(self.act(d, ID_A, "cancel-upgrade"), 409, "device not ready")
        self.assertError(d.panel("POST", "/v1/devices/" + "c" * 32 + "/upgrade", body=image(4096),
                                 cookie=self.cookie, origin=True,
                                 headers={"Content-Type": "application/octet-stream"}), 503, "device offline")
        self.assertEqual(up.lines("AT+OTABEGIN"), [])

        # The online release: checked, then installed.
        view = d.panel("GET", "/v1/devices/%s/update" % ID_B, cookie=self.cookie)
        self.assertEqual(view.status, 200, view)
        self.assertEqual(view.headers["Cache-Control"], "no-store")
        self.assertEqual((view.json()["can_check"], view.json()["available"]), (True, False))
        self.assertError(self.act(d, ID_B, "update/upgrade", {"target_version": ""}), 400, "target_version is required")
        self.assertError(self.act(d, ID_B, "update/upgrade", {"target_version": "v1.1"}), 409,
                         "device not ready: check the latest firmware release first")
        checked = self.act(d, ID_B, "update/check")
        self.assertEqual(checked.status, 200, checked)
        v = checked.json()
        self.assertEqual((v["available"], v["can_upgrade"], v["latest"]["version"], v["latest"]["size"]),
                         (True, True, "v1.1", len(published)))
        self.assertEqual(self.device(d, ID_B)["firmware_update"]["latest"]["sha256"], hashlib.sha256(published).hexdigest())

        data = image(70 * 1024 + 5, version=b"2.7")
        r = upload(data)
        self.assertEqual(r.status, 202, r)
        op = r.json()
        self.assertEqual((op["phase"], op["target_version"], op["size"], op["received"]),
                         ("queued", "v2.7", len(data), 0))
        self.assertEqual(list(op), ["target_version", "phase", "received", "size", "started_at", "updated_at"])
        r = self.act(d, ID_B, "update/upgrade", {"target_version": "v1.1"})
        self.assertEqual(r.status, 202, r)
        self.assertEqual(r.json()["phase"], "checking_release")

        # The device is looked for again 35 s after its commit, as it takes that long to restart.
        def final(device_id):
            return (self.device(d, device_id).get("upgrade") or {}).get("phase") in ("succeeded", "failed")
        self.assertTrue(wait_for(lambda: final(ID_A) and final(ID_B), timeout=60 * SLACK),
                        (self.device(d, ID_A), self.device(d, ID_B)))
        for device_id, version, size in ((ID_A, "v2.7", len(data)), (ID_B, "v1.1", len(published))):
            v = self.device(d, device_id)
            self.assertEqual((v["upgrade"]["phase"], v["upgrade"]["received"]), ("succeeded", size), v)
            self.wait_state(d, device_id, "online")
            self.assertEqual(self.device(d, device_id)["firmware"], version)
        self.assertEqual(up.lines("AT+OTABEGIN="),
                         ["AT+OTABEGIN=v2.7,%d,%s" % (len(data), hashlib.sha256(data).hexdigest())])
        self.assertEqual(online.state()["firmware"], "v1.1")
        logged = set(re.findall(r"device firmware upgrade state changed device_id=b+ phase=(\w+)", d.log()))
        self.assertEqual(logged, {"downloading", "verifying_download", "queued", "preparing", "transferring",
                                  "verifying", "committing", "restarting", "succeeded"})

    def test_online_upgrade_failures_leave_the_device_untouched(self):
        # Each way the repository can let an online upgrade down ends it before a byte reaches the device.
        sim = self.sim("dev", ID_A)
        published = image(20 * 1024 + 7, version=b"1.1")
        env = self.release_server("DV-C3", "v1.1", published)
        d = self.daemon([sim.link], env=env)
        self.wait_state(d, ID_A, "online")

        def check():
            r = self.act(d, ID_A, "update/check")
            self.assertEqual(r.status, 200, r)
            self.assertTrue(r.json()["can_upgrade"], r.json())

        def upgrade_fails_with(message):
            r = self.act(d, ID_A, "update/upgrade", {"target_version": "v1.1"})
            self.assertEqual(r.status, 202, r)
            self.assertTrue(wait_for(lambda: self.device(d, ID_A)["upgrade"]["phase"] == "failed", timeout=20 * SLACK),
                            self.device(d, ID_A))
            error = self.device(d, ID_A)["upgrade"]["error"]
            if message.endswith(": "):
                self.assertTrue(error.startswith(message), error)
            else:
                self.assertEqual(error, message)

        # Other bytes served under the published name and size.
        check()
        tampered = bytearray(published)
        tampered[-1] ^= 0xFF
        self.publish("DV-C3", "v1.1", published, asset_bytes=bytes(tampered))
        upgrade_fails_with("downloaded firmware checksum mismatch")

        # The image cut short, its connection closed without TLS close_notify.
        check()
        self.publish("DV-C3", "v1.1", published, answers={"asset": {
            "body_base64": base64.b64encode(published[:4096]).decode(), "length": len(published), "cut": True}})
        upgrade_fails_with("read firmware release: ")

        # Republished at a new commit between the check and the upgrade: the known release is forgotten.
        self.publish("DV-C3", "v1.1", published)
        check()
        self.publish("DV-C3", "v1.1", published, commit="d" * 40)
        upgrade_fails_with("device not ready: firmware release changed; check again")
        view = self.act(d, ID_A, "update", method="GET").json()
        self.assertEqual((view.get("latest"), view["can_upgrade"], view["check_error"]),
                         (None, False, "device not ready: firmware release changed; check again"))
        self.assertError(self.act(d, ID_A, "update/upgrade", {"target_version": "v1.1"}), 409,
                         "device not ready: check the latest firmware release first")

        # A server failing the check: 502 with the view, the error kept in it.
        self.publish("DV-C3", "v1.1", published, answers={"branch": {"status": 503, "body": "busy"}})
        r = self.act(d, ID_A, "update/check")
        self.assertEqual(r.status, 502, r)
        self.assertEqual(r.json()["check_error"], "firmware server returned HTTP 503")
        self.assertEqual(self.device(d, ID_A)["firmware_update"]["check_error"], "firmware server returned HTTP 503")

        self.assertEqual(sim.lines("AT+OTABEGIN"), [])
        self.assertEqual(self.device(d, ID_A)["state"], "online")
        self.assertEqual(sim.state()["firmware"], "v1.0")

    # ---- faults ----------------------------------------------------------------

    def test_faults_heal_and_nothing_else_waits(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link])
        self.wait_state(d, ID_A, "online")
        # A device error on a request leaves it online with the error shown.
        sim.control("error SHOWINFO BUSY")
        self.assertEqual(self.act(d, ID_A, "show-info", {"seconds": 5}).status, 202)
        self.assertTrue(wait_for(lambda: self.device(d, ID_A).get("error") == "device error: BUSY", timeout=5))
        self.assertEqual(self.device(d, ID_A)["state"], "online")
        sim.control("error SHOWINFO -")

        # Garbage before an answer, and a late answer: the link heals.
        sim.control("garbage")
        d.post_event(event("g", "working"))
        self.wait_state(d, ID_A, "online", timeout=30)
        sim.control("late 2500")
        d.post_event(event("g", "completed"))
        self.wait_state(d, ID_A, "online", timeout=30)

        # Silence: the device ends degraded (a failed reconcile) or offline, the hooks keep being answered
        # at once, and it comes back once it speaks again.
        sim.control("silence on")
        d.post_event(event("h", "working"))
        began = time.monotonic()
        d.post_event(event("h", "completed"))
        self.assertLess(time.monotonic() - began, 2, "hooks do not wait for devices")
        self.assertTrue(wait_for(lambda: self.device(d, ID_A)["state"] != "online", timeout=15 * SLACK))
        sim.control("silence off")
        self.wait_state(d, ID_A, "online", timeout=30)

        # Unplugged, then plugged again on a new pty behind the same link.
        sim.control("unplug")
        self.assertTrue(wait_for(lambda: self.device(d, ID_A)["state"] == "offline", timeout=15 * SLACK))
        sim.control("replug")
        self.wait_state(d, ID_A, "online", timeout=30)

    def test_sigterm_with_a_hung_device_exits_in_time(self):
        sim = self.sim("dev", ID_A)
        d = self.daemon([sim.link])
        self.wait_state(d, ID_A, "online")
        sim.control("silence on")
        d.post_event(event("x", "working"))  # an exchange now waits for its time-out
        self.assertTrue(wait_for(lambda: sim.lines("AT+SESSION=") and sim.lines()[-1].startswith("AT+"), timeout=5))
        status, took = d.stop(signal.SIGTERM)
        self.assertEqual(status, 0, d.output())
        self.assertLess(took, 5 * SLACK)


if __name__ == "__main__":
    unittest.main()
