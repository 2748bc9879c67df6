"""A Bluetooth stack for the daemon to read: python3-dbusmock's BlueZ (its
bluez5 template) on a private bus of the test's own, which the daemon is
pointed at with DBUS_SYSTEM_BUS_ADDRESS.

In a test:

    with BlueZ() as bt:
        bt.keyboard("AA:BB:CC:DD:EE:01", "Desk Keyboard", battery=80)
        Daemon(env=bt.env) ...

As a program (for tests in other languages): `bluez.py` starts the bus and the
mock, prints "ready ADDRESS", then takes one JSON step list per line on its
standard input (the steps of tests/unit/platform/bluez_mock.py, plus
["stop"], ["continue"] and ["kill"] for the mock) and answers "ok" or
"error TEXT" for each; it ends, taking everything with it, when its input does.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "unit", "platform", "bluez_mock.py")
# python3-dbusmock is a Debian package: the python3 first on PATH may not see it.
SYSTEM_PYTHON = "/usr/bin/python3"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={0}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Class of Device values: major class 5 (peripheral), minor bits 6-7.
CLASS_KEYBOARD = 0x000540
CLASS_MOUSE = 0x000580


def available():
    """Whether the bus daemon and the mock are installed."""
    if not shutil.which("dbus-daemon") or not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import dbusmock"], capture_output=True).returncode == 0


class BlueZ:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="deskvigil-bluez-")
        self.bus = self.mock = None
        self.address = None
        self.paths = {}

    # ---- life cycle ---------------------------------------------------------
    def start(self):
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(self.dir))
        with open(os.path.join(self.dir, "bus.log"), "ab") as log:
            self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(self.dir, "bus.conf"),
                                         "--nofork", "--print-address"], stdout=subprocess.PIPE, stderr=log, text=True)
        self.address = self.bus.stdout.readline().strip()
        if not self.address.startswith("unix:"):
            raise RuntimeError("dbus-daemon gave no address")
        self.start_mock()
        return self

    def start_mock(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        with open(os.path.join(self.dir, "mock.log"), "ab") as log:
            self.mock = subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--template", "bluez5"],
                                         stdout=log, stderr=log, env=env)
        self.paths = {}
        self.steps(["wait"], ["adapter", "hci0", "test adapter"])

    def stop_mock(self):
        """BlueZ gone from the bus."""
        if self.mock:
            self.mock.kill()
            self.mock.wait()
            self.mock = None

    def freeze(self):
        """BlueZ still on the bus, answering nothing."""
        self.mock.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.mock.send_signal(signal.SIGCONT)

    def close(self):
        if self.mock:
            self.thaw()
        self.stop_mock()
        if self.bus:
            self.bus.kill()
            self.bus.wait()
            self.bus.stdout.close()
            self.bus = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    @property
    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    # ---- devices ------------------------------------------------------------
    def steps(self, *steps):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        r = subprocess.run([SYSTEM_PYTHON, DRIVER, json.dumps(list(steps))], env=env, capture_output=True,
                           text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("mock step failed: %s\n%s" % (steps, r.stdout + r.stderr))

    def device(self, address, name, device_class=None, battery=None, connected=True):
        """A paired device named `name`, connected unless told otherwise, with a battery when given."""
        self.steps(["device", "hci0", address, name])
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        props = {"Name": ["s", name], "Connected": ["b", connected]}
        if device_class is not None:
            props["Class"] = ["u", device_class]
        self.steps(["set", path, "org.bluez.Device1", props])
        if battery is not None:
            self.steps(["add", path, "org.bluez.Battery1", {"Percentage": ["y", battery]}])
        self.paths[address] = path
        return path

    def keyboard(self, address, name, battery=None):
        return self.device(address, name, CLASS_KEYBOARD, battery)

    def mouse(self, address, name, battery=None):
        return self.device(address, name, CLASS_MOUSE, battery)

    def set(self, address, **props):
        """Changes Device1 properties: connected=False, say."""
        typed = {"connected": ("Connected", "b"), "name": ("Name", "s"), "alias": ("Alias", "s")}
        self.steps(["set", self.paths[address], "org.bluez.Device1",
                    {typed[k][0]: [typed[k][1], v] for k, v in props.items()}])

    def battery(self, address, percent):
        self.steps(["set", self.paths[address], "org.bluez.Battery1", {"Percentage": ["y", percent]}])


def serve():
    bt = BlueZ()
    try:
        bt.start()
        print("ready " + bt.address, flush=True)
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                steps = json.loads(line)
                for step in steps:
                    if step == ["stop"]:
                        bt.freeze()
                    elif step == ["continue"]:
                        bt.thaw()
                    elif step == ["kill"]:
                        bt.stop_mock()
                    else:
                        bt.steps(step)
                print("ok", flush=True)
            except Exception as e:  # the caller reads the reason
                print("error " + str(e).replace("\n", " "), flush=True)
    finally:
        bt.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    serve()
