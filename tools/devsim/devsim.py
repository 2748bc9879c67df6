#!/usr/bin/env python3
"""A desk device on a pseudo-terminal, for tests and for trying the daemon
without hardware. It answers the AT protocol (version 2) the way the command
table of the device protocol describes it, keeps the entries the daemon
writes, and can misbehave on request.

The device's serial port is the pty's slave end; --link names a stable path
(a symbolic link) that follows the device across unplug and replug.

Control: one command per line on standard input; each is acknowledged on
standard output with "ok <command>" (or "error <reason>"). The first line of
standard output is "ready <port path>".

  unplug [keep]          the device goes away (its entries are lost unless "keep")
  replug                 it comes back on a new pty (the link follows)
  garbage                the next answer is preceded by a line of control bytes
  silence on|off         answer nothing
  slow MS                wait MS milliseconds before every answer
  late MS                the next answer only, MS milliseconds late
  error OP CODE          answer OP (e.g. PING) with "+ERR:CODE" and "ERROR"; CODE "-" clears
  mode NORMAL|FACTORY    the mode the next HELLO reports
  skew MS                the device clock runs MS milliseconds off the host's
  baud N                 pace the line at N baud (0: as fast as the pty goes)
  ota NAME VALUE         change the OTA setting of option --ota-NAME (flags: on|off);
                         "ota ready VERSION[,SIZE]" puts a validated image in waiting at once
  state                  print the device's entries, usage, events, id, firmware
                         version and OTA state ("ota": state, received, size,
                         target_version, error, max_image_size, packets of the
                         transfer under way, naks sent, restarting) as one JSON line
  quit

Pacing (--baud, "baud"): bytes pass between the pty and the device no faster
than N/10 per second in either direction (8N1 framing: ten bit times a byte).
Input reaches the device when its last byte would have arrived, in pieces of
at most 10 ms worth, the line running on without a gap while bytes wait; with
4 KiB under way, more input waits in the pty, so a host's writes block as they
would on a real line. Output leaves in bursts of at most 10 ms worth.

Firmware upgrade. AT+OTA? answers "+OTA:" state, received, size, target
version, error, maximum image size and "XMODEM1K_CRC" ("-" for no version or
error). The states:

  IDLE       nothing under way
  RECEIVING  after "AT+OTABEGIN=" version "," size "," SHA-256: the port carries
             the XMODEM-1K transfer only; command lines are not heard until it ends
  VERIFYING  after the transfer's EOT, for --ota-verify-ms
  READY      the image is whole: as long as announced, with the announced SHA-256
  FAILED     the last transfer or check failed; the error word says why

AT+OTABEGIN is taken in IDLE and FAILED. Otherwise: BUSY while receiving or
verifying; IMAGE_PENDING when a validated image waits (READY: AT+OTAABORT drops
it); TOO_LARGE above the maximum image size; INVALID_ARGUMENT for a version not
"v" digits "." digits, a size below 1, or a digest not 64 lower-case hex digits.
After its OK the device sends "C", again every 3 s until a packet begins.

The transfer: a packet is STX, block, 255 - block, 1024 data bytes and their
CRC-16/XMODEM high byte first (SOH with 128 bytes is taken too). Blocks count
from 1 and wrap from 255 to 0. A bad complement or CRC, or a packet stalled for
1 s part-way, is NAKed; the expected block is kept and ACKed; the previous one
again (its ACK was lost) is ACKed and dropped. Any other block, or one that
would begin beyond the announced size, ends the transfer with CAN CAN
(SEQUENCE, SIZE_MISMATCH). Other bytes between packets are ignored. CAN CAN
from the host ends it as CANCELLED; --ota-timeout-ms without a byte as TIMEOUT
(silently). EOT is ACKed (again, should it come again before the next command
line) and starts VERIFYING: SUB padding past the announced size is dropped, and
a shorter image or other bytes there give SIZE_MISMATCH, another digest
SHA_MISMATCH. The result goes out as an answer would: the "+OTA:READY,..." line
and OK, or the "+OTA:FAILED,..." line, "+ERR:" error word and ERROR; an ended
transfer (CANCELLED, SEQUENCE, SIZE_MISMATCH) is answered so at once.

AT+OTAABORT returns to IDLE from any state. AT+OTACOMMIT in READY (else
NOT_READY) answers OK, then the device restarts: it hears and says nothing for
--ota-restart-ms, then runs the image's version (OTA state IDLE), its entries,
usage, events and clock lost, its settings kept. Unplugging loses a transfer
or check under way; a validated image stays. "error OTABEGIN CODE" refuses the
announcement. CAN and EOT bytes left before a command line are dropped.

OTA settings and faults: the --ota-NAME options below, changed at run time
with "ota NAME VALUE". Faults hold for every transfer until cleared ("-", 0
or off). Packets are counted from 1 in the order they arrive in a transfer,
retransmissions and NAKed ones included. Refusing the announcement is
"--error OTABEGIN=CODE" (or "error OTABEGIN CODE").

Every command line the device receives is appended to --record, one per line
(the transfer's bytes are not).
"""
import argparse
import binascii
import hashlib
import json
import os
import pty
import re
import select
import sys
import time
import tty

THEMES = ("MINT", "AMBER", "CODEX", "WHITE", "CUSTOM")
SETTINGS = {"TFTBRIGHT": range(0, 101), "LEDBRIGHT": range(0, 101), "TFTROTATE": (0, 90, 180, 270)}

STX, SOH, EOT, ACK, NAK, CAN, SUB = 0x02, 0x01, 0x04, 0x06, 0x15, 0x18, 0x1A
VERSION = re.compile(r"v[0-9]+\.[0-9]+")
PACKET_GAP = 1.0  # seconds a packet may stall part-way before it is dropped and NAKed
C_EVERY = 3.0  # seconds between "C"s until the first packet begins


def parse_packets(text):
    """"3,7,eot" -> {3, 7, "eot"}; "-" or "0" -> nothing."""
    if text in ("-", "0"):
        return frozenset()
    picked = set()
    for item in text.split(","):
        if item != "eot" and int(item) < 1:
            raise ValueError(item)
        picked.add(item if item == "eot" else int(item))
    return frozenset(picked)


def parse_word(text):
    if text == "-":
        return None
    if not re.fullmatch(r"[A-Za-z0-9._-]{1,32}", text):
        raise ValueError(text)
    return text


def parse_id(text):
    if text == "-":
        return None
    if not re.fullmatch(r"[0-9a-f]{32}", text):
        raise ValueError(text)
    return text


def parse_ready(text):
    if text == "-":
        return None
    version, _, size = text.partition(",")
    size = int(size) if size else 4096
    if not VERSION.fullmatch(version) or len(version) >= 32 or size < 1:
        raise ValueError(text)
    return version, size


def parse_count(text):
    value = int(text)
    if value < 0:
        raise ValueError(text)
    return value


def parse_flag(text):
    if text not in ("on", "off"):
        raise ValueError(text)
    return text == "on"


# name -> (parser (None: an on/off flag), default, metavar, help). Each is an
# option --ota-NAME and a control "ota NAME VALUE"; the faults apply to every
# transfer until cleared. Packets are counted from 1 as they arrive in a
# transfer, retransmissions and NAKed ones included.
OTA_SETTINGS = {
    "max": (parse_count, 1048576, "BYTES", "largest image AT+OTABEGIN accepts (default %(default)s)"),
    "verify-ms": (parse_count, 100, "MS", "time spent VERIFYING after the transfer's EOT (default %(default)s)"),
    "restart-ms": (parse_count, 1500, "MS", "time the device is silent after AT+OTACOMMIT (default %(default)s)"),
    "timeout-ms": (parse_count, 10000, "MS",
                   "a transfer that carries no byte this long is abandoned: FAILED, TIMEOUT, nothing sent "
                   "(default %(default)s)"),
    "nak": (parse_count, 0, "N", "fault: NAK the first N packets of a transfer, whatever they hold"),
    "can": (parse_packets, frozenset(), "K[,K...]",
            "fault: answer the K-th packet with CAN CAN, then the FAILED,CANCELLED result lines"),
    "lose-ack": (parse_packets, frozenset(), "K[,K...]",
                 "fault: take the K-th packet but send no ACK (or NAK) for it; \"eot\": the EOT's ACK"),
    "silent-result": (None, False, None, "fault: send no result lines after a transfer, however it ended (AT+OTA? still answers)"),
    "result-error": (parse_word, None, "WORD",
                     "fault: whatever arrived, the transfer's result is FAILED with this error word (\"-\": off)"),
    "rollback": (None, False, None, "fault: come back from the restart running the old version (FAILED, ROLLBACK)"),
    "new-id": (parse_id, None, "ID", "fault: come back from the restart with this device id (\"-\": off)"),
    "ready": (parse_ready, None, "VERSION[,SIZE]",
              "a validated image waits to be committed: state READY (SIZE default 4096; \"-\": none)"),
}


class Receiver:
    """One XMODEM-1K transfer as it arrives."""

    def __init__(self, now):
        self.packet = None  # the packet being collected (bytes from its STX or SOH), or None between packets
        self.can = False  # the last byte between packets was a CAN
        self.last = now  # when a byte last came
        self.next_c = now  # when to send the next "C"; None once a packet has begun
        self.block = 1  # block number expected next
        self.packets = 0  # complete packets received, retransmissions included


class Ota:
    """The device's firmware receiver: OTA state, XMODEM-1K, check, commit and restart."""

    def __init__(self, device):
        self.device = device
        self.cfg = device.a.ota
        self.rx = None
        self.verify_due = None
        self.restart_due = None
        self.reack_eot = False
        self.naks = 0
        self.idle()
        if self.cfg["ready"]:
            self.make_ready(*self.cfg["ready"])

    def idle(self):
        self.state, self.received, self.size, self.target, self.error, self.sha = "IDLE", 0, 0, None, None, None
        self.image = bytearray()

    def make_ready(self, version, size):
        self.idle()
        self.state, self.received, self.size, self.target = "READY", size, size, version

    @property
    def receiving(self):
        return self.rx is not None

    @property
    def restarting(self):
        return self.restart_due is not None

    def line(self):
        return "+OTA:%s,%d,%d,%s,%s,%d,XMODEM1K_CRC" % (
            self.state, min(self.received, self.size), self.size, self.target or "-", self.error or "-", self.cfg["max"])

    def view(self):
        return {"state": self.state, "received": min(self.received, self.size), "size": self.size,
                "target_version": self.target, "error": self.error, "max_image_size": self.cfg["max"],
                "packets": self.rx.packets if self.rx else None, "naks": self.naks, "restarting": self.restarting}

    # Commands.
    def begin(self, arg):
        version, size, sha = arg.split(",")
        if (not VERSION.fullmatch(version) or len(version) >= 32 or not re.fullmatch(r"[0-9]+", size)
                or int(size) < 1 or not re.fullmatch(r"[0-9a-f]{64}", sha)):
            return Device.fail("INVALID_ARGUMENT")
        if self.state in ("RECEIVING", "VERIFYING"):
            return Device.fail("BUSY")
        if self.state == "READY":
            return Device.fail("IMAGE_PENDING")
        if int(size) > self.cfg["max"]:
            return Device.fail("TOO_LARGE")
        self.idle()
        self.state, self.size, self.target, self.sha = "RECEIVING", int(size), version, sha
        self.rx = Receiver(time.monotonic())
        self.naks = 0
        self.reack_eot = False
        return [], True

    def abort(self):
        self.verify_due = None
        self.idle()
        return [], True

    def commit(self):
        if self.state != "READY":
            return Device.fail("NOT_READY")
        self.restart_due = time.monotonic() + self.cfg["restart-ms"] / 1000
        return [], True

    # The transfer.
    def feed(self, data, now):
        """Takes transfer bytes; returns how many it used (fewer once the transfer ended)."""
        rx, used = self.rx, 0
        rx.last = now
        while used < len(data) and self.rx is rx:
            if rx.packet is not None:
                need = (1029 if rx.packet[0] == STX else 133) - len(rx.packet)
                rx.packet += data[used:used + need]
                used += min(need, len(data) - used)
                if len(rx.packet) == (1029 if rx.packet[0] == STX else 133):
                    packet, rx.packet = bytes(rx.packet), None
                    self.on_packet(packet)
                continue
            byte = data[used]
            used += 1
            if byte == CAN:
                if rx.can:
                    self.end("CANCELLED", can=False)
                rx.can = True
                continue
            rx.can = False
            if byte in (STX, SOH):
                rx.packet = bytearray([byte])
                rx.next_c = None
            elif byte == EOT:
                self.on_eot(now)
            # anything else between packets is line noise
        return used

    def on_packet(self, packet):
        rx = self.rx
        rx.packets += 1
        if rx.packets <= self.cfg["nak"]:
            return self.answer(NAK)
        if rx.packets in self.cfg["can"]:
            return self.end("CANCELLED", can=True)
        silent = rx.packets in self.cfg["lose-ack"]
        data, crc = packet[3:-2], packet[-2] << 8 | packet[-1]
        if packet[1] ^ packet[2] != 0xFF or binascii.crc_hqx(data, 0) != crc:
            return self.answer(NAK, silent)
        if packet[1] == rx.block:
            if len(self.image) >= self.size:
                return self.end("SIZE_MISMATCH", can=True)
            self.image += data
            self.received = len(self.image)
            rx.block = (rx.block + 1) & 0xFF
            return self.answer(ACK, silent)
        if packet[1] == (rx.block - 1) & 0xFF and self.image:
            return self.answer(ACK, silent)  # our ACK was lost: the host sent it again
        self.end("SEQUENCE", can=True)

    def answer(self, byte, silent=False):
        if byte == NAK:
            self.naks += 1
        if not silent:
            self.device.raw_out(bytes([byte]))

    def on_eot(self, now):
        self.rx = None
        self.state = "VERIFYING"
        self.verify_due = now + self.cfg["verify-ms"] / 1000
        self.reack_eot = True
        self.answer(ACK, "eot" in self.cfg["lose-ack"])

    def late_eot(self):
        if self.reack_eot:
            self.device.raw_out(bytes([ACK]))

    def end(self, error, can):
        """Ends the transfer as FAILED; CAN CAN first when the device is the one to cancel."""
        self.rx = None
        if can:
            self.device.raw_out(bytes([CAN, CAN]))
        self.fail(error)

    def fail(self, error):
        self.state, self.error = "FAILED", error
        if not self.cfg["silent-result"]:
            self.device.reply_out([self.line(), f"+ERR:{error}"], False)

    def verified(self):
        size, image = self.size, self.image
        if self.cfg["result-error"]:
            return self.fail(self.cfg["result-error"])
        if len(image) < size or any(b != SUB for b in image[size:]):
            return self.fail("SIZE_MISMATCH")
        if hashlib.sha256(image[:size]).hexdigest() != self.sha:
            return self.fail("SHA_MISMATCH")
        del image[size:]
        self.state = "READY"
        if not self.cfg["silent-result"]:
            self.device.reply_out([self.line()], True)

    def come_back(self):
        self.restart_due = None
        if self.cfg["rollback"]:
            self.state, self.error = "FAILED", "ROLLBACK"
        else:
            self.device.firmware = self.target
            self.idle()
        if self.cfg["new-id"]:
            self.device.id = self.cfg["new-id"]
        self.device.restarted()

    def power_lost(self):
        """Unplugged: a transfer or check under way is lost; a commit completes."""
        if self.rx is not None or self.verify_due is not None:
            self.rx = self.verify_due = None
            self.idle()
        if self.restart_due is not None:
            self.come_back()

    def deadline(self):
        """The next time tick() has something to do, or None."""
        times = [self.verify_due, self.restart_due]
        if self.rx:
            rx = self.rx
            times += [rx.last + self.cfg["timeout-ms"] / 1000, rx.next_c]
            if rx.packet is not None:
                times.append(rx.last + PACKET_GAP)
        times = [t for t in times if t is not None]
        return min(times) if times else None

    def tick(self, now):
        rx = self.rx
        if rx is not None:
            if now - rx.last >= self.cfg["timeout-ms"] / 1000:
                self.rx = None
                self.state, self.error = "FAILED", "TIMEOUT"  # the host is gone: nothing to say
            elif rx.packet is not None and now - rx.last >= PACKET_GAP:
                partial, rx.packet = rx.packet, None
                if partial.endswith(bytes([CAN, CAN])):
                    self.end("CANCELLED", can=False)
                else:
                    self.answer(NAK)
            elif rx.next_c is not None and now >= rx.next_c:
                self.device.raw_out(b"C")
                rx.next_c = now + C_EVERY
        if self.verify_due is not None and now >= self.verify_due:
            self.verify_due = None
            self.verified()
        if self.restart_due is not None and now >= self.restart_due:
            self.come_back()


class Device:
    def __init__(self, a):
        self.a = a
        self.id = a.id
        self.firmware = a.firmware
        self.mode = a.mode
        self.settings = {"TFTBRIGHT": 80, "LEDBRIGHT": 30, "TFTROTATE": 0}
        self.theme = "MINT"
        self.rgb = (0, 255, 128)
        self.skew_ms = 0
        self.clock = None  # (host ms at sync, offset minutes)
        self.errors = dict(e.split("=", 1) for e in a.error)
        self.silent = False
        self.slow_ms = 0
        self.late_ms = 0
        self.garbage = False
        self.started = time.monotonic()
        self.raw_out = self.reply_out = lambda *_: None  # set by the simulator
        self.ota = Ota(self)
        self.forget()

    def forget(self):
        self.epoch = "-"
        self.entries = {}  # key -> (revision, fields)
        self.staged = None  # entries written between SYNCBEGIN and SYNCEND
        self.usage = []
        self.usage_staged = None
        self.events = []
        self.battery = None
        self.info_seconds = 0

    def restarted(self):
        """After a firmware restart: what lived in memory is gone; settings stay."""
        self.forget()
        self.clock = None
        self.started = time.monotonic()

    def uptime_ms(self):
        return int((time.monotonic() - self.started) * 1000)

    def state(self):
        return {"epoch": self.epoch, "entries": {k: {"revision": r, "fields": f} for k, (r, f) in self.entries.items()},
                "usage": self.usage, "events": self.events, "battery": self.battery, "settings": self.settings,
                "theme": self.theme, "rgb": list(self.rgb), "info_seconds": self.info_seconds, "clock": self.clock,
                "id": self.id, "firmware": self.firmware, "ota": self.ota.view()}

    # One command line -> the lines of its answer (before the final OK/ERROR).
    def answer(self, line):
        if not line.startswith("AT+"):
            return self.fail("UNKNOWN_COMMAND")
        body = line[3:]
        op = body.split("=", 1)[0].split("?", 1)[0]
        if op in self.errors:
            return self.fail(self.errors[op])
        arg = body.split("=", 1)[1] if "=" in body else None
        query = body.endswith("?") and arg is None
        handler = getattr(self, "op_" + op.lower(), None)
        if handler is None:
            return self.fail("UNKNOWN_COMMAND")
        try:
            return handler(arg, query)
        except (ValueError, IndexError, AttributeError):  # AttributeError: no argument where one is due
            return self.fail("INVALID_ARGUMENT")

    @staticmethod
    def fail(code):
        return [f"+ERR:{code}"], False

    def op_hello(self, arg, _):
        version, nonce = arg.split(",")
        if version != "2":
            return self.fail("UNSUPPORTED_PROTOCOL")
        a = self.a
        return [f"+HELLO:2,deskvigil,{nonce},{self.id},{a.model},{self.firmware},{a.sessions},{a.usage},{self.mode}"], True

    def op_ping(self, arg, _):
        return [f"+PONG:{arg},{self.uptime_ms()}"], True

    def op_time(self, arg, _):
        ms, offset = (int(x) for x in arg.split(","))
        self.clock = (ms, offset)
        return [f"+TIME:{ms + self.skew_ms},{self.uptime_ms()},{offset}"], True

    def setting(self, name, arg, query):
        if query:
            return [f"+{name}:{self.settings[name]}"], True
        value = int(arg)
        if value not in SETTINGS[name]:
            return self.fail("INVALID_VALUE")
        self.settings[name] = value
        return [], True

    def op_tftbright(self, arg, query):
        return self.setting("TFTBRIGHT", arg, query)

    def op_ledbright(self, arg, query):
        return self.setting("LEDBRIGHT", arg, query)

    def op_tftrotate(self, arg, query):
        return self.setting("TFTROTATE", arg, query)

    def op_showinfo(self, arg, _):
        seconds = int(arg)
        if not 0 <= seconds <= 60:
            return self.fail("INVALID_VALUE")
        self.info_seconds = seconds
        return [], True

    def op_clocktheme(self, arg, query):
        if self.a.no_clock_theme:
            return self.fail("UNSUPPORTED_FEATURE")
        if query:
            return [f"+CLOCKTHEME:{self.theme}"], True
        if arg not in THEMES:
            return self.fail("INVALID_VALUE")
        self.theme = arg
        return [], True

    def op_clockrgb(self, arg, query):
        if self.a.no_clock_rgb:
            return self.fail("UNSUPPORTED_FEATURE")
        if query:
            return ["+CLOCKRGB:%d,%d,%d" % self.rgb], True
        rgb = tuple(int(x) for x in arg.split(","))
        if len(rgb) != 3 or any(not 0 <= c <= 255 for c in rgb):
            return self.fail("INVALID_VALUE")
        self.rgb = rgb
        return [], True

    def op_battery(self, arg, query):
        if self.a.no_battery:
            return self.fail("UNKNOWN_COMMAND")
        if query:
            return ["+BATTERY:4,keyboard,mouse"], True
        self.battery = arg
        return [], True

    def op_list(self, _, query):
        if not query:
            return self.fail("INVALID_ARGUMENT")
        lines = [f"+LIST:{self.epoch},{len(self.entries)},{self.a.sessions}"]
        lines += [f"+ITEM:{k},{r}" for k, (r, _) in sorted(self.entries.items())]
        return lines, True

    def op_delete(self, arg, _):
        epoch, key = arg.split(",")
        if epoch == self.epoch:
            self.entries.pop(key, None)
        return [], True

    def op_syncbegin(self, arg, _):
        self.epoch, _ = arg.split(",")
        self.staged = {}
        return [], True

    def op_syncend(self, arg, _):
        epoch, _ = arg.split(",")
        if self.staged is None or epoch != self.epoch:
            return self.fail("NO_SYNC")
        self.entries, self.staged = self.staged, None
        return [], True

    def op_session(self, arg, _):
        fields = arg.split(",")
        if len(fields) != 15:
            return self.fail("INVALID_ARGUMENT")
        epoch, key, revision = fields[0], fields[1], int(fields[2])
        target = self.staged if self.staged is not None else self.entries
        if self.staged is None and epoch != self.epoch:
            self.epoch, self.entries = epoch, {}
            target = self.entries
        if len(target) >= self.a.sessions and key not in target:
            return self.fail("CAPACITY")
        target[key] = (revision, fields[3:])
        return [], True

    def op_usageclear(self, arg, _):
        self.usage = []
        return [], True

    def op_usagebegin(self, arg, _):
        self.usage_staged = []
        return [], True

    def op_usage(self, arg, _):
        if self.usage_staged is None or len(self.usage_staged) >= max(self.a.usage, 0):
            return self.fail("CAPACITY")
        self.usage_staged.append(arg)
        return [], True

    def op_usageend(self, arg, _):
        if self.usage_staged is None:
            return self.fail("NO_SYNC")
        self.usage, self.usage_staged = self.usage_staged, None
        return [], True

    def op_event(self, arg, _):
        fields = arg.split(",")
        if len(fields) != 6:
            return self.fail("INVALID_ARGUMENT")
        self.events.append(fields)
        return [], True

    def op_ota(self, _, query):
        if self.a.no_ota:
            return self.fail("UNKNOWN_COMMAND")
        return [self.ota.line()], True

    def op_otabegin(self, arg, _):
        if self.a.no_ota:
            return self.fail("UNKNOWN_COMMAND")
        return self.ota.begin(arg)

    def op_otaabort(self, arg, _):
        if self.a.no_ota:
            return self.fail("UNKNOWN_COMMAND")
        return self.ota.abort()

    def op_otacommit(self, arg, _):
        if self.a.no_ota:
            return self.fail("UNKNOWN_COMMAND")
        return self.ota.commit()


class Pacer:
    """Lets the device's output through at no more than rate bytes a second (0: unpaced)."""

    BURST = 0.01  # seconds' worth of bytes that may pass at once

    def __init__(self, baud):
        self.set(baud)

    def set(self, baud):
        self.rate = baud / 10
        self.next = 0.0  # when the next byte may pass

    def allowance(self, now, want):
        if self.rate <= 0:
            return want
        if now < self.next:
            return 0
        return min(want, max(1, int(self.rate * self.BURST)))

    def passed(self, count, now):
        if self.rate > 0:
            self.next = max(self.next, now) + count / self.rate

    def wait(self, now):
        return max(0.0, self.next - now) if self.rate > 0 else 0.0


class InputLine:
    """The host-to-device direction of a paced line. What the host wrote is taken
    from the pty at once, up to a UART buffer's worth, and reaches the device
    byte by byte at the line's rate (in pieces of at most 10 ms), each piece when
    its last byte would have arrived. The line runs on without a gap while bytes
    wait, so a late wake-up here costs the transfer nothing; a host that writes
    more than the buffer holds blocks in the pty as it would on a real port."""

    BURST = 0.01
    BUFFER = 4096

    def __init__(self, baud):
        self.pieces = []  # (arrival time, bytes), in order
        self.queued = 0
        self.free_at = 0.0  # when the line finishes the bytes taken so far
        self.set(baud)

    def set(self, baud):
        self.rate = baud / 10

    def clear(self):
        self.pieces.clear()
        self.queued = 0

    def room(self):
        return max(0, self.BUFFER - self.queued) if self.rate > 0 else self.BUFFER

    def take(self, data, now):
        if self.rate <= 0:
            self.pieces.append((now, data))
            self.queued += len(data)
            return
        at = max(self.free_at, now)
        step = max(1, int(self.rate * self.BURST))
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            at += len(piece) / self.rate
            self.pieces.append((at, piece))
        self.queued += len(data)
        self.free_at = at

    def arrived(self, now):
        """The bytes that have reached the device by now."""
        count = 0
        while count < len(self.pieces) and self.pieces[count][0] <= now:
            count += 1
        data = b"".join(p for _, p in self.pieces[:count])
        del self.pieces[:count]
        self.queued -= len(data)
        return data

    def wait(self, now):
        """Seconds until the next piece arrives (None: nothing under way)."""
        return max(0.0, self.pieces[0][0] - now) if self.pieces else None


class Simulator:
    def __init__(self, a):
        self.a = a
        self.device = Device(a)
        self.master = None
        self.port = None
        self.pending = b""
        self.outbox = []  # (due time, bytes), sent in order
        self.line_in = InputLine(a.baud)
        self.pace_out = Pacer(a.baud)
        self.device.raw_out = self.send_raw
        self.device.reply_out = self.send
        self.record = open(a.record, "a", buffering=1) if a.record else None
        self.plug()

    def plug(self):
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        self.port = os.ttyname(slave)
        # The slave end stays open here too, so that the pty lives until unplug
        # even while the daemon has not opened it.
        self.slave = slave
        if self.a.link:
            tmp = self.a.link + ".new"
            if os.path.lexists(tmp):
                os.unlink(tmp)
            os.symlink(self.port, tmp)
            os.replace(tmp, self.a.link)

    def unplug(self, keep):
        os.close(self.master)
        os.close(self.slave)
        self.master = None
        self.pending = b""
        self.outbox.clear()
        self.line_in.clear()
        if self.a.link and os.path.lexists(self.a.link):
            os.unlink(self.a.link)
        self.device.ota.power_lost()
        if not keep:
            self.device.forget()

    def send(self, lines, ok):
        d = self.device
        if d.silent:
            return
        text = ""
        if d.garbage:
            text += "\x01\x02garbage\r\n"
            d.garbage = False
        if self.a.log_noise:
            text += "+LOG:simulated noise\r\n"
        text += "".join(l + "\r\n" for l in lines) + ("OK\r\n" if ok else "ERROR\r\n")
        delay = (d.slow_ms + d.late_ms) / 1000
        d.late_ms = 0
        self.outbox.append((time.monotonic() + delay, text.encode()))

    def send_raw(self, data):
        """Transfer bytes: not held back by slow or late, but silenced like answers."""
        if not self.device.silent:
            self.outbox.append((time.monotonic(), data))

    def on_input(self, data):
        ota = self.device.ota
        while data:
            if ota.restarting:
                return  # a restarting device hears nothing
            if ota.receiving:
                data = data[ota.feed(data, time.monotonic()):]
                continue
            if not self.pending and data[0] in (EOT, CAN):
                # left over from a transfer: an EOT whose ACK the host missed, its CAN CAN
                if data[0] == EOT:
                    ota.late_eot()
                data = data[1:]
                continue
            end = data.find(b"\n")
            if end < 0:
                self.pending += data
                return
            raw, self.pending, data = self.pending + data[:end], b"", data[end + 1:]
            line = raw.rstrip(b"\r").decode("ascii", "replace")
            if not line:
                continue
            ota.reack_eot = False
            if self.record:
                self.record.write(line + "\n")
            if self.a.echo:
                self.outbox.append((time.monotonic(), (line + "\r\n").encode()))
            lines, ok = self.device.answer(line)
            self.send(lines, ok)

    def control(self, command):
        try:
            return self.do_control(command)
        except (IndexError, ValueError):
            return f"error bad arguments: {command}"

    def do_control(self, command):
        words = command.split()
        if not words:
            return "ok"
        d, verb = self.device, words[0]
        if verb == "unplug":
            self.unplug(keep=len(words) > 1 and words[1] == "keep")
        elif verb == "replug":
            if self.master is None:
                self.plug()
            return f"ok replug {self.port}"
        elif verb == "garbage":
            d.garbage = True
        elif verb == "silence":
            d.silent = words[1] == "on"
        elif verb == "slow":
            d.slow_ms = int(words[1])
        elif verb == "late":
            d.late_ms = int(words[1])
        elif verb == "error":
            if words[2] == "-":
                d.errors.pop(words[1], None)
            else:
                d.errors[words[1]] = words[2]
        elif verb == "mode":
            d.mode = words[1]
        elif verb == "skew":
            d.skew_ms = int(words[1])
        elif verb == "baud":
            self.line_in.set(int(words[1]))
            self.pace_out.set(int(words[1]))
        elif verb == "ota":
            name, value = words[1], words[2]
            if name not in OTA_SETTINGS:
                return f"error unknown OTA setting {name}"
            parse = OTA_SETTINGS[name][0] or parse_flag
            d.a.ota[name] = parse(value)
            if name == "ready":
                if d.a.ota[name]:
                    d.ota.make_ready(*d.a.ota[name])
                elif d.ota.state == "READY":
                    d.ota.idle()
        elif verb == "state":
            return "state " + json.dumps(d.state(), sort_keys=True)
        elif verb == "quit":
            raise SystemExit(0)
        else:
            return f"error unknown command {verb}"
        return "ok " + command

    def run(self):
        print(f"ready {self.port}", flush=True)
        stdin = sys.stdin.fileno()
        buffered = b""
        while True:
            now = time.monotonic()
            timeout = 0.5
            fds = [stdin]
            if self.master is not None:
                if self.line_in.room() > 0:
                    fds.append(self.master)
                wait = self.line_in.wait(now)
                if wait is not None:
                    timeout = min(timeout, wait)
                if self.outbox:
                    timeout = min(timeout, max(self.outbox[0][0] - now, self.pace_out.wait(now)))
            due = self.device.ota.deadline()
            if due is not None:
                timeout = min(timeout, due - now)
            ready, _, _ = select.select(fds, [], [], max(0.0, timeout))
            if self.master is not None and self.master in ready:
                try:
                    data = os.read(self.master, self.line_in.room())
                except OSError:
                    data = b""
                if data:
                    self.line_in.take(data, time.monotonic())
            if self.master is not None:
                data = self.line_in.arrived(time.monotonic())
                if data:
                    self.on_input(data)
            if stdin in ready:
                chunk = os.read(stdin, 4096)
                if not chunk:
                    return  # the controller went away
                buffered += chunk
                while b"\n" in buffered:
                    command, buffered = buffered.split(b"\n", 1)
                    print(self.control(command.decode().strip()), flush=True)
            self.device.ota.tick(time.monotonic())
            self.flush()

    def flush(self):
        """Writes what is due from the outbox, as far as the pacing allows."""
        while self.outbox and self.master is not None:
            now = time.monotonic()
            due, text = self.outbox[0]
            count = self.pace_out.allowance(now, len(text)) if due <= now else 0
            if not count:
                return
            written = os.write(self.master, text[:count])
            self.pace_out.passed(written, now)
            if written == len(text):
                self.outbox.pop(0)
            else:
                self.outbox[0] = (due, text[written:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--link", help="a stable path for the device's port (a symbolic link)")
    ap.add_argument("--record", help="append every command line received to this file")
    ap.add_argument("--id", default="0123456789abcdef0123456789abcdef", help="device id (32 lower-case hex digits)")
    ap.add_argument("--model", default="DV-C3")
    ap.add_argument("--firmware", default="v1.0")
    ap.add_argument("--sessions", type=int, default=4, help="session capacity (1-16)")
    ap.add_argument("--usage", type=int, default=4, help="usage capacity (0-64)")
    ap.add_argument("--mode", default="NORMAL", choices=("NORMAL", "FACTORY"))
    ap.add_argument("--echo", action="store_true", help="echo every command line first")
    ap.add_argument("--log-noise", action="store_true", help="send a +LOG: line with every answer")
    ap.add_argument("--no-clock-theme", action="store_true")
    ap.add_argument("--no-clock-rgb", action="store_true")
    ap.add_argument("--no-battery", action="store_true")
    ap.add_argument("--no-ota", action="store_true")
    ap.add_argument("--baud", type=int, default=0, help="pace the line at this baud rate (0: unpaced)")
    ap.add_argument("--error", action="append", default=[], metavar="OP=CODE",
                    help='answer OP with "+ERR:CODE" and "ERROR" from the start (repeatable; as the "error" control)')
    for name, (parse, default, metavar, text) in OTA_SETTINGS.items():
        if parse is None:
            ap.add_argument("--ota-" + name, action="store_true", help=text)
        else:
            ap.add_argument("--ota-" + name, type=parse, default=default, metavar=metavar, help=text)
    a = ap.parse_args()
    if any("=" not in e for e in a.error):
        ap.error("--error takes OP=CODE")
    a.ota = {name: getattr(a, "ota_" + name.replace("-", "_")) for name in OTA_SETTINGS}
    Simulator(a).run()


if __name__ == "__main__":
    main()
