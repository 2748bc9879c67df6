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
  state                  print the device's entries, usage and events as one JSON line
  quit

Pacing (--baud, "baud"): bytes pass between the pty and the device no faster
than N/10 per second in either direction (8N1 framing: ten bit times a byte),
in bursts of at most 10 ms worth; input waits in the pty meanwhile, so a
host's writes block as they would on a real line.

Every command line the device receives is appended to --record, one per line.
"""
import argparse
import json
import os
import pty
import select
import sys
import time
import tty

THEMES = ("MINT", "AMBER", "CODEX", "WHITE", "CUSTOM")
SETTINGS = {"TFTBRIGHT": range(0, 101), "LEDBRIGHT": range(0, 101), "TFTROTATE": (0, 90, 180, 270)}


class Device:
    def __init__(self, a):
        self.a = a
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

    def uptime_ms(self):
        return int((time.monotonic() - self.started) * 1000)

    def state(self):
        return {"epoch": self.epoch, "entries": {k: {"revision": r, "fields": f} for k, (r, f) in self.entries.items()},
                "usage": self.usage, "events": self.events, "battery": self.battery, "settings": self.settings,
                "theme": self.theme, "rgb": list(self.rgb), "info_seconds": self.info_seconds, "clock": self.clock}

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
        return [f"+HELLO:2,deskvigil,{nonce},{a.id},{a.model},{a.firmware},{a.sessions},{a.usage},{self.mode}"], True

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
        return ["+OTA:IDLE,0,0,-,-,1048576,XMODEM1K_CRC"], True


class Pacer:
    """Lets bytes through at no more than rate bytes a second (0: unpaced)."""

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


class Simulator:
    def __init__(self, a):
        self.a = a
        self.device = Device(a)
        self.master = None
        self.port = None
        self.pending = b""
        self.outbox = []  # (due time, bytes), sent in order
        self.pace_in = Pacer(a.baud)
        self.pace_out = Pacer(a.baud)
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
        if self.a.link and os.path.lexists(self.a.link):
            os.unlink(self.a.link)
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

    def on_input(self, data):
        self.pending += data
        while b"\n" in self.pending:
            raw, self.pending = self.pending.split(b"\n", 1)
            line = raw.rstrip(b"\r").decode("ascii", "replace")
            if not line:
                continue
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
            self.pace_in.set(int(words[1]))
            self.pace_out.set(int(words[1]))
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
                wait = self.pace_in.wait(now)
                if wait > 0:
                    timeout = min(timeout, wait)
                else:
                    fds.append(self.master)
                if self.outbox:
                    timeout = min(timeout, max(self.outbox[0][0] - now, self.pace_out.wait(now)))
            ready, _, _ = select.select(fds, [], [], max(0.0, timeout))
            if self.master is not None and self.master in ready:
                try:
                    data = os.read(self.master, self.pace_in.allowance(time.monotonic(), 4096))
                except OSError:
                    data = b""
                if data:
                    self.pace_in.passed(len(data), time.monotonic())
                    self.on_input(data)
            if stdin in ready:
                chunk = os.read(stdin, 4096)
                if not chunk:
                    return  # the controller went away
                buffered += chunk
                while b"\n" in buffered:
                    command, buffered = buffered.split(b"\n", 1)
                    print(self.control(command.decode().strip()), flush=True)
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
    a = ap.parse_args()
    if any("=" not in e for e in a.error):
        ap.error("--error takes OP=CODE")
    Simulator(a).run()


if __name__ == "__main__":
    main()
