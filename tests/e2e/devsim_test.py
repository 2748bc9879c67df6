"""The device simulator that the device tests rely on: it answers the protocol,
keeps entries across a sync, misbehaves on request, follows unplug and replug
with its stable link, and takes firmware over XMODEM-1K as a device would."""
import hashlib
import json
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
STX, EOT, ACK, NAK, CAN, SUB = 0x02, 0x04, 0x06, 0x15, 0x18, 0x1A


class Port:
    """The host's end of the device's port. What is read but not used yet stays
    for the next call, so that bytes right behind an answer (the transfer's "C")
    are not lost."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.got = bytearray()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def byte(self, deadline):
        """The next byte read, or None at the deadline."""
        while not self.got:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.1))
            if ready:
                self.got += os.read(self.fd, 4096)
        byte = self.got[0]
        del self.got[0]
        return byte

    def lines(self, timeout=5, printable_only=False):
        """The lines up to and with OK or ERROR; None when none came in time.
        printable_only: other bytes are dropped (the transfer's leftovers)."""
        deadline, line, lines = time.monotonic() + timeout, bytearray(), []
        while (byte := self.byte(deadline)) is not None:
            if byte == 0x0A:
                text = line.rstrip(b"\r").decode("ascii", "replace")
                line.clear()
                lines.append(text)
                if text in ("OK", "ERROR"):
                    return lines
            elif not printable_only or 0x20 <= byte <= 0x7E:
                line.append(byte)
        return None

    def exchange(self, line, timeout=5):
        """Sends one command; returns the answer's lines up to and with OK or ERROR."""
        self.write((line + "\r\n").encode())
        lines = self.lines(timeout)
        if lines is None:
            raise AssertionError(f"no answer to {line}")
        return lines

    def control(self, timeout=5, wanted=(ACK, NAK, CAN)):
        """The next of the wanted bytes (others are skipped), or None in time."""
        deadline = time.monotonic() + timeout
        while (byte := self.byte(deadline)) is not None:
            if byte in wanted:
                return byte
        return None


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


def crc16_table():
    table = []
    for byte in range(256):
        crc = byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
        table.append(crc)
    return table


CRC_TABLE = crc16_table()


def crc16(data):
    """CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR."""
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ CRC_TABLE[(crc >> 8) ^ byte]
    return crc


def packet(block, data):
    data = data.ljust(1024, bytes([SUB]))
    crc = crc16(data)
    return bytes([STX, block & 0xFF, 0xFF - (block & 0xFF)]) + data + bytes([crc >> 8, crc & 0xFF])


def packets(image):
    return [packet(i // 1024 + 1, image[i:i + 1024]) for i in range(0, len(image), 1024)]


def begin_line(version, image, size=None, digest=None):
    return f"AT+OTABEGIN={version},{len(image) if size is None else size},{digest or hashlib.sha256(image).hexdigest()}"


def ota_line(state, received, size, version="-", error="-", capacity=1048576):
    return f"+OTA:{state},{received},{size},{version},{error},{capacity},XMODEM1K_CRC"


IMAGE = bytes((i * 7 + i // 251) & 0xFF for i in range(2500))  # three packets, the last one short


class Sim:
    """One simulator process with its port."""

    def __init__(self, test, *args):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)
        self.link = os.path.join(self.dir.name, "device")
        self.record = os.path.join(self.dir.name, "lines")
        self.proc = subprocess.Popen([sys.executable, DEVSIM, "--link", self.link, "--record", self.record, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        ready = self.proc.stdout.readline().split()
        test.assertEqual(ready[0], "ready")
        self.port = Port(self.link)
        test.addCleanup(self.port.close)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def control(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith(("ok", "state")):
            raise AssertionError(answer)
        return answer

    def state(self):
        return json.loads(self.control("state")[len("state "):])

    def wait_state(self, check, timeout=5):
        deadline = time.monotonic() + timeout
        while not check(state := self.state()):
            if time.monotonic() > deadline:
                raise AssertionError(f"device state never matched: {state}")
            time.sleep(0.02)  # polling interval, the condition is what is waited on
        return state


class OtaTest(unittest.TestCase):
    """The simulator driven as the daemon drives a device through an upgrade."""

    def begin(self, port, line):
        self.assertEqual(port.exchange(line)[-1], "OK")
        self.assertEqual(port.control(wanted=(ord("C"),)), ord("C"), "no C after OTABEGIN")

    def send(self, port, data, answer=ACK, timeout=5):
        port.write(data)
        self.assertEqual(port.control(timeout), answer)

    def upload(self, port, image, version="v1.1"):
        """A whole transfer that goes well; returns its result lines."""
        self.begin(port, begin_line(version, image))
        for p in packets(image):
            self.send(port, p)
        self.send(port, bytes([EOT]))
        return port.lines(printable_only=True)

    def hello(self, port, timeout):
        """Asks HELLO until the device answers (a restarting one does not)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            port.write(("AT+HELLO=2," + "0" * 32 + "\r\n").encode())
            lines = port.lines(timeout=0.2)
            if lines:
                return lines
        raise AssertionError("the device did not come back")

    def test_crc_matches_its_published_check_value(self):
        self.assertEqual(crc16(b"123456789"), 0x31C3)

    def test_upload_commit_and_restart(self):
        sim = Sim(self, "--ota-restart-ms", "700", "--log-noise")
        port = sim.port
        self.assertEqual(port.exchange("AT+OTA?"), ["+LOG:simulated noise", ota_line("IDLE", 0, 0), "OK"])
        self.assertEqual(port.exchange(f"AT+SESSION={EPOCH},s1,1,codex,working,-,0,5,,,,,proj,LOCAL,S1")[-1], "OK")
        self.begin(port, begin_line("v1.1", IMAGE))
        chunks = packets(IMAGE)
        self.assertEqual(chunks[-1][3 + 2500 - 2048:-2], bytes([SUB]) * (3072 - 2500))
        for p in chunks[:2]:
            self.send(port, p)
        ota = sim.state()["ota"]
        self.assertEqual((ota["state"], ota["received"], ota["size"], ota["target_version"], ota["packets"]),
                         ("RECEIVING", 2048, 2500, "v1.1", 2))
        self.send(port, chunks[2])
        self.send(port, bytes([EOT]))
        self.assertEqual(port.lines(printable_only=True),
                         ["+LOG:simulated noise", ota_line("READY", 2500, 2500, "v1.1"), "OK"])
        self.assertEqual(port.exchange("AT+OTA?")[1:], [ota_line("READY", 2500, 2500, "v1.1"), "OK"])
        self.assertEqual(sim.state()["firmware"], "v1.0")

        committed = time.monotonic()
        self.assertEqual(port.exchange("AT+OTACOMMIT")[1:], ["OK"])
        hello = self.hello(port, 5)
        self.assertGreaterEqual(time.monotonic() - committed, 0.7, "answered while restarting")
        self.assertIn(",v1.1,", hello[1])
        state = sim.state()
        self.assertEqual((state["firmware"], state["ota"]["state"], state["epoch"]), ("v1.1", "IDLE", "-"))
        self.assertEqual(port.exchange("AT+OTA?")[1:], [ota_line("IDLE", 0, 0), "OK"])

        with open(sim.record, "rb") as f:
            recorded = f.read().decode("ascii").splitlines()
        self.assertIn(begin_line("v1.1", IMAGE), recorded)
        self.assertIn("AT+OTACOMMIT", recorded)
        self.assertTrue(all(line.startswith("AT+") and line.isprintable() for line in recorded), recorded)

    def test_block_numbers_wrap_past_255(self):
        sim = Sim(self)
        image = bytes(range(256)) * (300 * 4) + b"tail"  # 300 KiB and 4 bytes: 301 packets
        chunks = packets(image)
        self.assertEqual((chunks[254][1], chunks[255][1:3], chunks[256][1]), (255, bytes([0, 255]), 1))
        self.assertEqual(self.upload(sim.port, image, "v2.10"), [ota_line("READY", len(image), len(image), "v2.10"), "OK"])
        self.assertEqual(sim.state()["ota"]["naks"], 0)

    def test_128_byte_packets_are_taken_too(self):
        sim = Sim(self)
        image = bytes(range(256)) + b"end"
        self.begin(sim.port, begin_line("v1.1", image))
        for i in range(0, len(image), 128):
            data = image[i:i + 128].ljust(128, bytes([SUB]))
            crc, block = crc16(data), i // 128 + 1
            self.send(sim.port, bytes([0x01, block, 0xFF - block]) + data + bytes([crc >> 8, crc & 0xFF]))
        self.send(sim.port, bytes([EOT]))
        self.assertEqual(sim.port.lines(printable_only=True), [ota_line("READY", 259, 259, "v1.1"), "OK"])

    def test_packet_checks(self):
        """After a good first packet, what is sent next and the device's answer;
        then the rest of the image goes as it should and is whole."""
        chunks = packets(IMAGE)
        bad_crc = bytearray(chunks[1])
        bad_crc[-1] ^= 0x01
        bad_data = bytearray(chunks[1])
        bad_data[500] ^= 0x80
        bad_complement = bytearray(chunks[1])
        bad_complement[2] = 0
        cases = [
            ("CRC off", bytes(bad_crc), NAK),
            ("data changed", bytes(bad_data), NAK),
            ("complement off", bytes(bad_complement), NAK),
            ("previous block again", chunks[0], ACK),
            ("line noise before the packet", b"\r\nAT\x00" + chunks[1], ACK),
            ("stalled part-way", chunks[1][:600], NAK),
        ]
        sim = Sim(self)
        for name, sent, answer in cases:
            with self.subTest(name):
                self.begin(sim.port, begin_line("v1.1", IMAGE))
                self.send(sim.port, chunks[0])
                self.send(sim.port, sent, answer)
                for p in chunks[1:]:
                    self.send(sim.port, p)
                self.send(sim.port, bytes([EOT]))
                self.assertEqual(sim.port.lines(printable_only=True), [ota_line("READY", 2500, 2500, "v1.1"), "OK"])
                self.assertEqual(sim.port.exchange("AT+OTAABORT"), ["OK"])

    def test_transfer_failures(self):
        """How a transfer ends badly: the announcement, what the host sends with
        the device's answer to each (None: no answer awaited), and the result."""
        chunks = packets(IMAGE)
        acked = [(p, ACK) for p in chunks]
        eot = (bytes([EOT]), ACK)
        zero_padded = packet(3, IMAGE[2048:].ljust(1024, b"\0"))
        cases = [
            ("host cancels", begin_line("v1.1", IMAGE), [acked[0], (bytes([CAN, CAN]), None)],
             ota_line("FAILED", 1024, 2500, "v1.1", "CANCELLED"), "CANCELLED"),
            ("block skipped", begin_line("v1.1", IMAGE), [acked[0], (chunks[2], CAN)],
             ota_line("FAILED", 1024, 2500, "v1.1", "SEQUENCE"), "SEQUENCE"),
            ("more than announced", begin_line("v1.1", IMAGE, size=1000), [acked[0], (chunks[1], CAN)],
             ota_line("FAILED", 1000, 1000, "v1.1", "SIZE_MISMATCH"), "SIZE_MISMATCH"),
            ("less than announced", begin_line("v1.1", IMAGE), acked[:2] + [eot],
             ota_line("FAILED", 2048, 2500, "v1.1", "SIZE_MISMATCH"), "SIZE_MISMATCH"),
            ("padding not SUB", begin_line("v1.1", IMAGE), acked[:2] + [(zero_padded, ACK), eot],
             ota_line("FAILED", 2500, 2500, "v1.1", "SIZE_MISMATCH"), "SIZE_MISMATCH"),
            ("another digest", begin_line("v1.1", IMAGE, digest="ab" * 32), acked + [eot],
             ota_line("FAILED", 2500, 2500, "v1.1", "SHA_MISMATCH"), "SHA_MISMATCH"),
        ]
        sim = Sim(self)
        port = sim.port
        for name, line, sent, status, code in cases:
            with self.subTest(name):
                self.begin(port, line)  # FAILED from the case before takes a new announcement
                for data, answer in sent:
                    if answer is None:
                        port.write(data)
                    else:
                        self.send(port, data, answer)
                self.assertEqual(port.lines(printable_only=True), [status, f"+ERR:{code}", "ERROR"])
                port.write(bytes([CAN, CAN]))  # as a host answers a device's CAN; dropped before the next line
                self.assertEqual(port.exchange("AT+OTA?"), [status, "OK"])

    def test_announcements_and_commands_refused(self):
        sim = Sim(self, "--ota-max", "2048", "--error", "OTABEGIN=BUSY")
        port = sim.port
        digest = hashlib.sha256(b"x").hexdigest()
        self.assertEqual(port.exchange(f"AT+OTABEGIN=v1.1,100,{digest}"), ["+ERR:BUSY", "ERROR"])
        sim.control("error OTABEGIN -")
        cases = [
            ("version without v", f"AT+OTABEGIN=1.1,100,{digest}", "INVALID_ARGUMENT"),
            ("size 0", f"AT+OTABEGIN=v1.1,0,{digest}", "INVALID_ARGUMENT"),
            ("upper-case digest", f"AT+OTABEGIN=v1.1,100,{digest.upper()}", "INVALID_ARGUMENT"),
            ("field missing", "AT+OTABEGIN=v1.1,100", "INVALID_ARGUMENT"),
            ("no arguments", "AT+OTABEGIN", "INVALID_ARGUMENT"),
            ("above the capacity", f"AT+OTABEGIN=v1.1,2049,{digest}", "TOO_LARGE"),
            ("nothing to commit", "AT+OTACOMMIT", "NOT_READY"),
        ]
        for name, line, code in cases:
            with self.subTest(name):
                self.assertEqual(port.exchange(line), [f"+ERR:{code}", "ERROR"])
        self.assertEqual(port.exchange("AT+OTA?"), [ota_line("IDLE", 0, 0, capacity=2048), "OK"])

        sim.control("ota ready v1.3,2000")  # an earlier image waits
        self.assertEqual(port.exchange("AT+OTA?"), [ota_line("READY", 2000, 2000, "v1.3", capacity=2048), "OK"])
        self.assertEqual(port.exchange(f"AT+OTABEGIN=v1.1,100,{digest}"), ["+ERR:IMAGE_PENDING", "ERROR"])
        self.assertEqual(port.exchange("AT+OTAABORT"), ["OK"])
        self.assertEqual(port.exchange(f"AT+OTABEGIN=v1.1,100,{digest}"), ["OK"])
        for bad in ("ota nosuch 1", "ota nak many", "ota new-id ABC", "ota ready 1.3"):
            with self.assertRaisesRegex(AssertionError, "^error"):
                sim.control(bad)

    def test_transfer_faults(self):
        """Faults set on the control channel, and what the host sees of them."""
        sim = Sim(self)
        port, chunks = sim.port, packets(IMAGE)
        ready = [ota_line("READY", 2500, 2500, "v1.1"), "OK"]

        sim.control("ota nak 2")
        self.begin(port, begin_line("v1.1", IMAGE))
        self.send(port, chunks[0], NAK)
        self.send(port, chunks[0], NAK)
        for p in chunks:
            self.send(port, p)
        self.send(port, bytes([EOT]))
        self.assertEqual(port.lines(printable_only=True), ready)
        self.assertEqual(sim.state()["ota"]["naks"], 2)
        port.exchange("AT+OTAABORT")

        sim.control("ota nak 10")  # the host gives up after ten tries and cancels
        self.begin(port, begin_line("v1.1", IMAGE))
        for _ in range(10):
            self.send(port, chunks[0], NAK)
        port.write(bytes([CAN, CAN]))
        self.assertEqual(port.lines(printable_only=True),
                         [ota_line("FAILED", 0, 2500, "v1.1", "CANCELLED"), "+ERR:CANCELLED", "ERROR"])
        sim.control("ota nak 0")

        sim.control("ota can 2")
        self.begin(port, begin_line("v1.1", IMAGE))
        self.send(port, chunks[0])
        self.send(port, chunks[1], CAN)
        self.assertEqual(port.lines(printable_only=True),
                         [ota_line("FAILED", 1024, 2500, "v1.1", "CANCELLED"), "+ERR:CANCELLED", "ERROR"])
        sim.control("ota can -")

        sim.control("ota lose-ack 2,eot")
        self.begin(port, begin_line("v1.1", IMAGE))
        self.send(port, chunks[0])
        port.write(chunks[1])
        self.assertIsNone(port.control(timeout=0.3), "the ACK was to be lost")
        self.assertEqual(sim.state()["ota"]["received"], 2048)  # kept all the same
        for p in chunks[1:]:
            self.send(port, p)  # the host sends it again, as after a missing ACK
        port.write(bytes([EOT]))
        self.assertIsNone(port.control(timeout=0.3), "the EOT's ACK was to be lost")
        self.send(port, bytes([EOT]))  # the device is out of the transfer and acknowledges it again
        self.assertEqual(port.exchange("AT+OTA?"), ready)
        sim.control("ota lose-ack -")
        port.exchange("AT+OTAABORT")

        sim.control("ota silent-result on")
        self.begin(port, begin_line("v1.1", IMAGE))
        for p in chunks + [bytes([EOT])]:
            self.send(port, p)
        self.assertIsNone(port.lines(timeout=0.5), "result lines came all the same")
        self.assertEqual(port.exchange("AT+OTA?"), ready)
        sim.control("ota silent-result off")
        port.exchange("AT+OTAABORT")

        sim.control("ota result-error FLASH_WRITE")
        self.assertEqual(self.upload(port, IMAGE),
                         [ota_line("FAILED", 2500, 2500, "v1.1", "FLASH_WRITE"), "+ERR:FLASH_WRITE", "ERROR"])
        sim.control("ota result-error -")

        sim.control("ota timeout-ms 300")
        self.begin(port, begin_line("v1.1", IMAGE))
        self.send(port, chunks[0])
        sim.wait_state(lambda s: s["ota"]["state"] == "FAILED")
        self.assertEqual(port.exchange("AT+OTA?"), [ota_line("FAILED", 1024, 2500, "v1.1", "TIMEOUT"), "OK"])

    def test_restart_outcomes(self):
        other = "fedcba9876543210fedcba9876543210"
        cases = [
            ("new version", [], "0123456789abcdef0123456789abcdef", "v1.1", ota_line("IDLE", 0, 0)),
            ("rollback", ["--ota-rollback"], "0123456789abcdef0123456789abcdef", "v1.0",
             ota_line("FAILED", 2500, 2500, "v1.1", "ROLLBACK")),
            ("another device", ["--ota-new-id", other], other, "v1.1", ota_line("IDLE", 0, 0)),
        ]
        for name, args, device_id, version, status in cases:
            with self.subTest(name):
                sim = Sim(self, "--ota-restart-ms", "200", *args)
                self.assertEqual(self.upload(sim.port, IMAGE)[-1], "OK")
                self.assertEqual(sim.port.exchange("AT+OTACOMMIT"), ["OK"])
                hello = self.hello(sim.port, 5)[0].split(",")
                self.assertEqual((hello[3], hello[5]), (device_id, version))
                self.assertEqual(sim.port.exchange("AT+OTA?"), [status, "OK"])
        with self.subTest("an image waiting from the start"):
            sim = Sim(self, "--ota-restart-ms", "200", "--ota-ready", "v1.3")
            self.assertEqual(sim.port.exchange("AT+OTACOMMIT"), ["OK"])
            self.assertIn(",v1.3,", self.hello(sim.port, 5)[0])

    def test_unplugged_during_a_transfer(self):
        sim = Sim(self)
        self.begin(sim.port, begin_line("v1.1", IMAGE))
        self.send(sim.port, packets(IMAGE)[0])
        sim.control("unplug keep")
        sim.port.close()
        sim.control("replug")
        sim.port = Port(sim.link)
        self.addCleanup(sim.port.close)
        self.assertEqual(sim.port.exchange("AT+OTA?"), [ota_line("IDLE", 0, 0), "OK"])

    def test_baud_paces_the_transfer(self):
        sim = Sim(self, "--baud", "38400")  # 3840 bytes a second
        start = time.monotonic()
        self.assertEqual(self.upload(sim.port, IMAGE)[-1], "OK")
        carried = 3 * 1029 + 1
        self.assertGreaterEqual(time.monotonic() - start, carried / 3840 * 0.95)


if __name__ == "__main__":
    unittest.main()
