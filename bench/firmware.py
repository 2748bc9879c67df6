#!/usr/bin/env python3
"""Firmware uploads through the daemon to simulated devices (tools/devsim):

1. the data rate of the transfer against a device whose line is paced like a
   real serial line: a 256 KiB image at 115,200 baud and 1 MiB at 921,600 baud,
   as a share of what the line can carry (each 1 KiB block travels as a
   1,029-byte packet, ten bits a byte, and waits for its ACK);
2. the daemon's peak resident memory before and after a 4 MiB upload.

usage: firmware.py DESKVIGIL
"""
import os
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    os.environ["DESKVIGIL_BIN"] = os.path.abspath(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    # Imported once the binary is named: the test helpers read it when loaded.
    from daemon import Daemon, wait_for
    from devices_test import Sim, image

    folder = tempfile.mkdtemp(prefix="deskvigil-fw-bench-")
    sims, daemons = [], []

    def start(name, device_id, *args):
        sim = Sim(folder, name, device_id, *args)
        sims.append(sim)
        d = Daemon(args=["-device-ports", sim.link], log_level="warn")
        daemons.append(d)
        d.start()
        cookie = d.setup_password()
        assert wait_for(lambda: device(d, cookie, device_id).get("state") == "online", timeout=20)
        return d, cookie

    def device(d, cookie, device_id):
        r = d.panel("GET", "/v1/devices", cookie=cookie)
        return next((v for v in r.json() if v["device_id"] == device_id), {})

    def upload(d, cookie, device_id, data):
        r = d.panel("POST", f"/v1/devices/{device_id}/upgrade", body=data, cookie=cookie, origin=True,
                    headers={"Content-Type": "application/octet-stream"}, timeout=30)
        assert r.status == 202, r

    try:
        for size, baud in ((256 * 1024, 115200), (1024 * 1024, 921600)):
            device_id = f"{baud:032x}"
            d, cookie = start(f"paced{baud}", device_id, "--baud", str(baud), "--ota-max", str(4 << 20),
                              "--ota-restart-ms", "100")
            upload(d, cookie, device_id, image(size, version=b"2.0"))
            # The progress as the panel reads it, every 10 ms: from the first
            # block acknowledged to the last.
            first = last = None
            deadline = time.monotonic() + size * 10 / baud * 3 + 30
            while time.monotonic() < deadline:
                op = device(d, cookie, device_id).get("upgrade") or {}
                now = time.monotonic()
                if op.get("received", 0) > 0 and first is None:
                    first = (now, op["received"])
                if op.get("received") == size:
                    last = (now, size)
                    break
                if op.get("phase") in ("failed", "cancelled"):
                    raise SystemExit(f"upgrade {op.get('phase')}: {op}")
                time.sleep(0.01)
            if not first or not last:
                raise SystemExit("the transfer did not finish in time")
            blocks = (last[1] - first[1] + 1023) // 1024
            seconds = last[0] - first[0]
            line_rate = baud / 10
            print(f"{size // 1024} KiB at {baud} baud: {blocks * 1029 / seconds / line_rate * 100:.1f} % of the "
                  f"line's data rate ({blocks} blocks in {seconds:.2f} s; ideal {blocks * 1029 / line_rate:.2f} s)")
            d.close()
            daemons.remove(d)

        # Peak memory: a daemon with one unpaced device, before and after a 4 MiB upload.
        device_id = "f" * 32
        d, cookie = start("mem", device_id, "--ota-max", str(4 << 20), "--ota-restart-ms", "100")
        time.sleep(1)
        before = peak_kib(d.proc.pid)
        size = 4 << 20
        upload(d, cookie, device_id, image(size, version=b"2.0"))
        assert wait_for(lambda: (device(d, cookie, device_id).get("upgrade") or {}).get("received") == size,
                        timeout=300)
        after = peak_kib(d.proc.pid)
        print(f"peak resident memory: {before / 1024:.1f} MiB before a 4 MiB upload, {after / 1024:.1f} MiB after "
              f"(+{(after - before) / 1024:.1f} MiB)")
    finally:
        for d in daemons:
            d.close()
        for s in sims:
            s.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
