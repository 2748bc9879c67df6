"""Bluetooth peripherals end to end: the real daemon reading a mock BlueZ
(python3-dbusmock's bluez5 template on a private bus, tests/e2e/bluez.py),
its peripheral endpoints read and changed with an HTTP client of the standard
library, its selection file, and the battery line a simulated desk device
receives."""
import hashlib
import json
import os
import signal
import stat
import time
import unittest

from bluez import BlueZ, available
from daemon import SLACK, ApiAssertions, Daemon, wait_for
from devices_test import Sim

KEYBOARD = "AA:BB:CC:DD:EE:01"
MOUSE = "AA:BB:CC:DD:EE:02"
NOT_RUNNING = ("read Linux Bluetooth devices (BlueZ over D-Bus required): "
               "BlueZ is not running (org.bluez is not on the system bus)")


def device_id(address):
    return hashlib.sha256(("linux:" + address.lower().replace(":", "")).encode()).hexdigest()[:24]


@unittest.skipUnless(available(), "dbus-daemon or python3-dbusmock is not installed")
class PeripheralTest(ApiAssertions, unittest.TestCase):
    def setUp(self):
        self.bt = BlueZ().start()
        self.addCleanup(self.bt.close)
        self.daemons = []
        self.addCleanup(lambda: [d.close() for d in self.daemons])

    def daemon(self, env=None, home=None, args=()):
        d = Daemon(home=home, args=list(args), log_level="debug", env=dict(self.bt.env, **(env or {})))
        self.daemons.append(d)
        d.start()
        self.cookie = d.setup_password() if home is None else d.login()
        return d

    def peripherals(self, d):
        r = d.panel("GET", "/v1/peripherals", cookie=self.cookie)
        self.assertEqual(r.status, 200, r)
        return r

    def wait_snapshot(self, d, predicate, timeout=10):
        got = wait_for(lambda: predicate(self.peripherals(d).json()), timeout=timeout * SLACK, step=0.05)
        self.assertTrue(got, self.peripherals(d).json())
        return self.peripherals(d).json()

    def display(self, d, body, **kw):
        return d.panel("PATCH", "/v1/peripherals/display", body=body, cookie=self.cookie, origin=True, **kw)

    def restart(self, d):
        r = d.panel("POST", "/v1/restart", body={}, cookie=self.cookie, origin=True)
        self.assertEqual(r.status, 202, r)
        # The new run reads the stack at once; its first answer is a new pass.
        self.assertTrue(wait_for(lambda: d.log().count("DeskVigil daemon starting") >= 2, timeout=15 * SLACK))

    # ---- reading ----------------------------------------------------------------

    def test_devices_batteries_and_the_display_choice(self):
        self.bt.keyboard(KEYBOARD, "Desk Keyboard", battery=80)
        self.bt.mouse(MOUSE, "Travel Mouse")
        self.bt.device("AA:BB:CC:DD:EE:03", "Speaker", device_class=0x240404, battery=50)  # audio: not listed
        self.bt.device("AA:BB:CC:DD:EE:04", "Old Keyboard", battery=10, connected=False)
        d = self.daemon()
        snap = self.wait_snapshot(d, lambda s: len(s["devices"]) == 2)
        r = self.peripherals(d)
        self.assertEqual(r.headers["Cache-Control"], "no-store")
        self.assertEqual(list(snap), ["selected_ids", "display_configurable", "devices", "updated_at", "stale",
                                      "poll_interval_seconds"])
        self.assertEqual((snap["selected_ids"], snap["display_configurable"], snap["stale"],
                          snap["poll_interval_seconds"]), ([], True, False, 60))
        keyboard, mouse = snap["devices"]
        observed = keyboard.pop("observed_at")
        self.assertEqual(observed, snap["updated_at"])
        self.assertEqual(keyboard, {"id": device_id(KEYBOARD), "name": "Desk Keyboard", "kind": "keyboard",
                                    "connected": True, "battery_percent": 80, "battery_source": "bluez"})
        self.assertEqual(mouse, {"id": device_id(MOUSE), "name": "Travel Mouse", "kind": "mouse",
                                 "connected": True, "battery_percent": None, "note": "系统未提供电量"})
        log = d.log()
        self.assertIn("Bluetooth peripheral connected", log)
        self.assertEqual(log.count("Bluetooth peripheral connected"), 2, log)

        # Choosing devices for the desk display: the guards, then the body, then the choice.
        self.assertError(d.panel("PATCH", "/v1/peripherals/display", body={"selected_ids": []}), 401,
                         "login required")
        self.assertError(d.panel("PATCH", "/v1/peripherals/display", body={"selected_ids": []}, cookie=self.cookie),
                         403, "same-origin request required")
        five = [device_id(KEYBOARD), device_id(MOUSE), "a", "b", "c"]
        for body, status, message in (
            ({}, 400, "selected_ids is required"),
            ({"selected_ids": None}, 400, "selected_ids is required"),
            (None, 400, "selected_ids is required"),
            ({"selected_ids": "x"}, 400, "invalid JSON"),
            ({"selected_ids": [1]}, 400, "invalid JSON"),
            ({"selected_ids": [], "more": 1}, 400, "invalid JSON"),
            ({"selected_ids": ["0" * 24]}, 400, "invalid peripheral display selection"),
            ({"selected_ids": [device_id(MOUSE), device_id(MOUSE)]}, 400, "invalid peripheral display selection"),
            ({"selected_ids": five}, 400, "invalid peripheral display selection: select at most four devices"),
        ):
            with self.subTest(body=body):
                sent = "null" if body is None else body
                headers = {"Content-Type": "application/json"} if body is None else None
                self.assertError(self.display(d, sent, headers=headers), status, message)
        self.assertError(d.panel("POST", "/v1/peripherals", cookie=self.cookie, origin=True), 405,
                         "Method Not Allowed")

        r = self.display(d, {"selected_ids": [device_id(MOUSE), device_id(KEYBOARD)]})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["selected_ids"], [device_id(MOUSE), device_id(KEYBOARD)])
        path = os.path.join(d.config_dir, "peripheral-display.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"))
        self.assertEqual(json.loads(text), [
            {"id": device_id(MOUSE), "name": "Travel Mouse", "kind": "mouse"},
            {"id": device_id(KEYBOARD), "name": "Desk Keyboard", "kind": "keyboard"},
        ])

    def test_a_chosen_device_that_disconnects_across_a_restart(self):
        self.bt.keyboard(KEYBOARD, "Desk Keyboard", battery=80)
        self.bt.mouse(MOUSE, "Travel Mouse", battery=40)
        d = self.daemon()
        self.wait_snapshot(d, lambda s: len(s["devices"]) == 2)
        self.assertEqual(self.display(d, {"selected_ids": [device_id(KEYBOARD)]}).status, 200)

        # The keyboard goes away; the daemon starts again, now with a desk device, and reads afresh.
        sim = Sim(d.home, "desk", "a" * 32)
        self.addCleanup(sim.close)
        self.bt.set(KEYBOARD, connected=False)
        d.stop()
        d2 = self.daemon(home=d.home, args=["-device-ports", sim.link])
        snap = self.wait_snapshot(d2, lambda s: "updated_at" in s)
        self.assertEqual(snap["selected_ids"], [device_id(KEYBOARD)])
        self.assertEqual(snap["devices"], [
            {"id": device_id(MOUSE), "name": "Travel Mouse", "kind": "mouse", "connected": True,
             "battery_percent": 40, "battery_source": "bluez", "observed_at": snap["updated_at"]},
            {"id": device_id(KEYBOARD), "name": "Desk Keyboard", "kind": "keyboard", "connected": False,
             "battery_percent": None, "note": "设备未连接"},
        ])
        # The desk device lists the chosen keyboard, not connected and without a battery.
        self.assertTrue(wait_for(lambda: any(",1,keyboard,-,0,Desk%20Keyboard" in line
                                             for line in sim.lines("AT+BATTERY=")), timeout=20 * SLACK),
                        sim.lines("AT+BATTERY="))

        # Back again after a restart through the panel: connected, with its battery, still chosen.
        self.bt.set(KEYBOARD, connected=True)
        self.restart(d2)
        snap = self.wait_snapshot(d2, lambda s: len(s["devices"]) == 2 and all(x["connected"] for x in s["devices"]))
        self.assertEqual(snap["selected_ids"], [device_id(KEYBOARD)])
        self.assertTrue(wait_for(lambda: any(",1,keyboard,80,1,Desk%20Keyboard" in line
                                             for line in sim.lines("AT+BATTERY=")), timeout=20 * SLACK),
                        sim.lines("AT+BATTERY="))

    # ---- failures ---------------------------------------------------------------

    def test_bluez_gone_and_no_bus(self):
        self.bt.stop_mock()
        d = self.daemon()
        snap = self.wait_snapshot(d, lambda s: s["stale"])
        self.assertEqual((snap["devices"], snap["error"], "updated_at" in snap), ([], NOT_RUNNING, False))
        self.assertEqual(d.log().count("Bluetooth peripheral collection failed"), 1)
        self.assertIn('error="%s"' % NOT_RUNNING, d.log())

        # No bus at all: the daemon runs all the same.
        d2 = self.daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.bt.dir, "nobody")})
        snap = self.wait_snapshot(d2, lambda s: s["stale"])
        self.assertTrue(snap["error"].startswith("read Linux Bluetooth devices (BlueZ over D-Bus required): "),
                        snap)

    def test_a_stopped_bluez_holds_up_nothing(self):
        self.bt.keyboard(KEYBOARD, "Desk Keyboard", battery=80)
        self.bt.freeze()
        d = self.daemon()
        # The first pass hangs on the stack (for its 3 s bound): the panel answers at once meanwhile.
        began = time.monotonic()
        snap = self.peripherals(d).json()
        self.assertLess(time.monotonic() - began, 2)
        self.assertEqual(snap["devices"], [])
        # A restart is not held up by the hung pass, nor is a stop.
        began = time.monotonic()
        self.restart(d)
        self.assertLess(time.monotonic() - began, 5 * SLACK)
        snap = self.wait_snapshot(d, lambda s: s["stale"])
        self.assertIn("timed out", snap["error"])
        began = time.monotonic()
        d.stop(sig=signal.SIGTERM)
        self.assertLess(time.monotonic() - began, 5 * SLACK)

    def test_a_bad_or_linked_selection_file_refuses_the_start(self):
        for name, content in (("bad", "{not json"), ("five", json.dumps(
                [{"id": str(i), "name": "k", "kind": "keyboard"} for i in range(5)])), ("link", None)):
            with self.subTest(name):
                d = Daemon(env=self.bt.env)
                self.daemons.append(d)
                os.makedirs(d.config_dir, exist_ok=True)
                path = os.path.join(d.config_dir, "peripheral-display.json")
                if content is None:
                    target = os.path.join(d.home, "elsewhere.json")
                    with open(target, "w") as f:
                        f.write("[]\n")
                    os.symlink(target, path)
                else:
                    with open(path, "w") as f:
                        f.write(content)
                    os.chmod(path, 0o600)
                d.spawn()
                self.assertEqual(d.wait_exit(timeout=10 * SLACK), 1)
                self.assertIn("initialize peripheral display: ", d.output())


if __name__ == "__main__":
    unittest.main()
