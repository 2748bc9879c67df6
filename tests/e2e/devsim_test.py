"""The device simulator that the device tests rely on: it answers the protocol,
keeps entries across a sync, misbehaves on request, and follows unplug and
replug with its stable link."""
import os
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

DEVSIM = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "devsim", "devsim.py")
EPOCH = "e" * 32


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def close(self):
        os.close(self.fd)

    def exchange(self, line, timeout=5):
        """Sends one command; returns the answer's lines up to and with OK or ERROR."""
        os.write(self.fd, (line + "\r\n").encode())
        got, lines = b"", []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            got += os.read(self.fd, 4096)
            while b"\n" in got:
                raw, got = got.split(b"\n", 1)
                text = raw.rstrip(b"\r").decode("ascii", "replace")
                lines.append(text)
                if text in ("OK", "ERROR"):
                    return lines
        raise AssertionError(f"no answer to {line}: {lines}")


class DevsimTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "device")
        self.record = os.path.join(self.dir.name, "lines")
        self.sim = subprocess.Popen([sys.executable, DEVSIM, "--link", self.link, "--record", self.record,
                                     "--sessions", "2", "--no-battery", "--error", "OTA=BUSY"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.sim.stdout.readline().split()
        self.assertEqual(ready[0], "ready")
        self.port = Port(self.link)

    def tearDown(self):
        self.port.close()
        self.sim.stdin.close()
        try:
            self.sim.wait(5)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait()
        self.sim.stdout.close()
        self.dir.cleanup()

    def control(self, command):
        self.sim.stdin.write(command + "\n")
        self.sim.stdin.flush()
        answer = self.sim.stdout.readline().strip()
        self.assertTrue(answer.startswith(("ok", "state")), answer)
        return answer

    def test_protocol_and_entries(self):
        hello = self.port.exchange("AT+HELLO=2," + "0" * 32)
        self.assertEqual(hello, ["+HELLO:2,deskvigil," + "0" * 32 + ",0123456789abcdef0123456789abcdef,DV-C3,v1.0,2,4,NORMAL",
                                 "OK"])
        self.assertEqual(self.port.exchange("AT+LIST?"), ["+LIST:-,0,2", "OK"])
        self.assertEqual(self.port.exchange(f"AT+SYNCBEGIN={EPOCH},1"), ["OK"])
        fields = ",codex,working,-,0,5,?,?,?,?,proj,LOCAL,S1"
        self.assertEqual(self.port.exchange(f"AT+SESSION={EPOCH},s1,1" + fields), ["OK"])
        self.assertEqual(self.port.exchange(f"AT+SESSION={EPOCH},s2,3" + fields), ["OK"])
        self.assertEqual(self.port.exchange(f"AT+SESSION={EPOCH},s3,1" + fields), ["+ERR:CAPACITY", "ERROR"])
        self.assertEqual(self.port.exchange(f"AT+SYNCEND={EPOCH},1"), ["OK"])
        self.assertEqual(self.port.exchange("AT+LIST?"), [f"+LIST:{EPOCH},2,2", "+ITEM:s1,1", "+ITEM:s2,3", "OK"])
        self.assertEqual(self.port.exchange("AT+BATTERY?"), ["+ERR:UNKNOWN_COMMAND", "ERROR"])
        self.assertEqual(self.port.exchange("AT+OTA?"), ["+ERR:BUSY", "ERROR"], "--error")
        self.assertRegex(self.port.exchange("AT+TIME=1000,60")[0], r"^\+TIME:1000,\d+,60$")
        with open(self.record) as f:
            recorded = f.read().splitlines()
        self.assertIn("AT+LIST?", recorded)

    def test_faults(self):
        self.control("error PING BUSY")
        self.assertEqual(self.port.exchange("AT+PING=0000abcd"), ["+ERR:BUSY", "ERROR"])
        self.control("error PING -")
        self.control("garbage")
        answer = self.port.exchange("AT+PING=0000abcd")
        self.assertEqual(answer[0], "\x01\x02garbage")
        self.assertTrue(answer[1].startswith("+PONG:0000abcd,"))
        self.control("silence on")
        with self.assertRaises(AssertionError):
            self.port.exchange("AT+PING=0000abcd", timeout=0.5)
        self.control("silence off")
        # A command without its argument is refused, not the end of the device.
        self.assertEqual(self.port.exchange("AT+TIME"), ["+ERR:INVALID_ARGUMENT", "ERROR"])
        self.sim.stdin.write("slow soon\n")
        self.sim.stdin.flush()
        self.assertTrue(self.sim.stdout.readline().startswith("error"))

    def test_baud_paces_both_directions(self):
        self.control("baud 2400")  # 240 bytes a second
        command = "AT+HELLO=2," + "0" * 32
        start = time.monotonic()
        answer = self.port.exchange(command)
        elapsed = time.monotonic() - start
        self.assertEqual(answer[-1], "OK")
        carried = len(command) + 2 + sum(len(line) + 2 for line in answer)
        self.assertGreaterEqual(elapsed, carried / 240 * 0.95, answer)
        self.control("baud 0")
        start = time.monotonic()
        self.port.exchange(command)
        self.assertLess(time.monotonic() - start, carried / 240 / 2)

    def test_unplug_and_replug_follow_the_link(self):
        self.port.exchange(f"AT+SESSION={EPOCH},s1,1,codex,working,-,0,5,,,,,proj,LOCAL,S1")
        self.control("unplug keep")
        self.assertFalse(os.path.lexists(self.link))
        # The open port hangs up: it reads as ready with nothing, or fails.
        ready, _, _ = select.select([self.port.fd], [], [], 5)
        self.assertTrue(ready)
        with self.assertRaises(OSError):
            if not os.read(self.port.fd, 1):
                raise OSError("hung up")
        self.port.close()
        self.control("replug")
        self.port = Port(self.link)
        self.assertEqual(self.port.exchange("AT+LIST?"), [f"+LIST:{EPOCH},1,2", "+ITEM:s1,1", "OK"])
        self.control("unplug")
        self.control("replug")
        self.port.close()
        self.port = Port(self.link)
        self.assertEqual(self.port.exchange("AT+LIST?"), ["+LIST:-,0,2", "OK"], "entries lost")


if __name__ == "__main__":
    unittest.main()
