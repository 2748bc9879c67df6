"""The subscription server of a real daemon, spoken to with Python's ssl module:
TLS 1.2 at least, the certificate pinned by fingerprint, and the four endpoints
with the exact framing of the event stream."""
import hashlib
import http.client
import json
import os
import ssl
import time
import unittest

from daemon import Daemon, wait_for

NODE = "a" * 64
GENERATION = "b" * 64


def tls_context(minimum=ssl.TLSVersion.TLSv1_2, maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the certificate is pinned by fingerprint below
    ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    return ctx


class SubscriptionServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon().start()
        with open(os.path.join(cls.daemon.config_dir, "server.json")) as f:
            cls.access = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def conn(self, ctx=None):
        return http.client.HTTPSConnection("127.0.0.1", self.daemon.remote_port, context=ctx or tls_context(),
                                           timeout=10)

    def call(self, method, path, body=None, credential=None, headers=None):
        c = self.conn()
        hdrs = dict(headers or {})
        if credential:
            hdrs["Authorization"] = "Bearer " + credential
        if body is not None:
            hdrs.setdefault("Content-Type", "application/json")
            body = json.dumps(body)
        c.request(method, path, body=body, headers=hdrs)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def register(self, node=NODE):
        status, data = self.call("POST", "/v2/subscriptions/register",
                                 {"protocol": 2, "node_id": node, "name": "lab", "active": True,
                                  "generation": GENERATION}, credential=self.access["token"])
        self.assertEqual(status, 201, data)
        return json.loads(data)

    def test_certificate_matches_the_credentials_and_tls_1_2_is_the_minimum(self):
        c = self.conn()
        c.connect()
        der = c.sock.getpeercert(binary_form=True)
        self.assertIn(c.sock.version(), ("TLSv1.2", "TLSv1.3"))
        c.close()
        pem_der = ssl.PEM_cert_to_DER_cert(self.access["certificate"])
        self.assertEqual(hashlib.sha256(der).hexdigest(), hashlib.sha256(pem_der).hexdigest())

        old = tls_context(minimum=ssl.TLSVersion.MINIMUM_SUPPORTED, maximum=ssl.TLSVersion.TLSv1_1)
        try:
            old.set_ciphers("DEFAULT@SECLEVEL=0")
        except ssl.SSLError:
            pass
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            self.conn(old).connect()

    def test_register_stream_report_unregister(self):
        node = "1" * 64
        registered = self.register(node)
        self.assertEqual(registered["protocol"], 2)
        self.assertEqual(registered["node_id"], self.access["server_id"])
        lease, epoch = registered["lease"], registered["epoch"]

        self.daemon.hook("POST", "/v1/events", {"provider": "codex", "session_id": "remote-1", "event": "working",
                                                "turn_id": "t1"})
        c = self.conn()
        c.request("GET", "/v2/subscriptions/stream", headers={"Authorization": "Bearer " + lease})
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Content-Type"), "text/event-stream")
        self.assertEqual(r.getheader("Cache-Control"), "no-cache")
        self.assertEqual(r.getheader("X-Accel-Buffering"), "no")

        def next_event():
            lines = []
            while True:
                line = r.readline().decode()
                if line == "\n":
                    if lines and not lines[0].startswith(":"):
                        return lines
                    lines = []
                    continue
                lines.append(line.rstrip("\n"))

        first = next_event()
        self.assertRegex(first[0], r"^id: %s:\d+$" % epoch)
        self.assertEqual(first[1], "event: snapshot")
        envelope = json.loads(first[2][len("data: "):])
        self.assertEqual(envelope["kind"], "snapshot")
        sessions = envelope["snapshot"]["sessions"]
        mine = [s for s in sessions if s["session_id"] == "remote-1"][0]
        self.assertEqual(mine["source_id"], self.access["server_id"])
        self.assertEqual(mine["source_epoch"], epoch)
        self.assertEqual(mine["host_label"], "LOCAL")
        self.assertIn("task_seconds", mine)
        self.assertIn("task_running_at", mine)
        self.assertIn("usage", envelope["snapshot"])

        # A completion yields a snapshot and then an alert with the next number.
        self.daemon.hook("POST", "/v1/events", {"provider": "codex", "session_id": "remote-1", "event": "completed",
                                                "turn_id": "t1"})
        deadline = time.monotonic() + 5
        alert = None
        previous = None
        while time.monotonic() < deadline and alert is None:
            event = next_event()
            data = json.loads(event[2][len("data: "):])
            if data["kind"] == "alert":
                alert = data
            else:
                previous = data
        self.assertIsNotNone(alert)
        self.assertEqual(alert["sequence"], previous["sequence"] + 1)
        self.assertEqual(alert["alert"]["kind"], "completed")
        self.assertEqual(alert["alert"]["session_id"], "remote-1")

        status, _ = self.call("POST", "/v2/subscriptions/report", {"active": True, "generation": GENERATION},
                              credential=lease)
        self.assertEqual(status, 204)
        status, body = self.call("GET", "/v2/subscriptions/stream", credential=lease)
        self.assertEqual((status, body), (409, b"stream already connected\n"))
        status, _ = self.call("POST", "/v2/subscriptions/unregister", credential=lease)
        self.assertEqual(status, 204)
        c.close()
        status, body = self.call("POST", "/v2/subscriptions/report", {"active": True, "generation": GENERATION},
                                 credential=lease)
        self.assertEqual((status, body), (401, b"unauthorized\n"))

    def test_heartbeat_keeps_its_beat_among_snapshots(self):
        lease = self.register("7" * 64)["lease"]
        c = self.conn()
        c.request("GET", "/v2/subscriptions/stream", headers={"Authorization": "Bearer " + lease})
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        start = time.monotonic()
        snapshots = heartbeat = 0
        while time.monotonic() - start < 13 and not heartbeat:
            line = r.readline().decode()
            if line.startswith("event: snapshot"):
                snapshots += 1
            elif line == ": heartbeat\n":
                heartbeat = time.monotonic() - start
                self.assertEqual(r.readline(), b"\n")
        c.close()
        self.assertTrue(heartbeat, "no heartbeat while snapshots arrive every second")
        self.assertGreater(heartbeat, 9)
        self.assertGreaterEqual(snapshots, 8)

    def stream_first_id(self, lease, last_event_id=None):
        c = self.conn()
        headers = {"Authorization": "Bearer " + lease}
        if last_event_id:
            headers["Last-Event-ID"] = last_event_id
        c.request("GET", "/v2/subscriptions/stream", headers=headers)
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        first = r.readline().decode().strip()
        c.close()  # ending the stream ends the lease
        return first

    def test_resume_from_the_last_event_sends_only_what_follows(self):
        node = "2" * 64
        registered = self.register(node)
        epoch = registered["epoch"]
        first = self.stream_first_id(registered["lease"])
        self.assertRegex(first, r"^id: %s:\d+$" % epoch)
        seen = int(first.rsplit(":", 1)[1])

        time.sleep(1.2)  # a few more snapshots are published meanwhile
        again = wait_for(lambda: self.try_register(node), timeout=5)
        self.assertTrue(again)
        resumed = self.stream_first_id(again["lease"], "%s:%d" % (epoch, seen))
        self.assertEqual(resumed, "id: %s:%d" % (epoch, seen + 1))

    def try_register(self, node):
        status, data = self.call("POST", "/v2/subscriptions/register",
                                 {"protocol": 2, "node_id": node, "name": "lab", "active": True,
                                  "generation": GENERATION}, credential=self.access["token"])
        return json.loads(data) if status == 201 else None

    def test_refusals(self):
        status, body = self.call("POST", "/v2/subscriptions/register", {"protocol": 2}, credential="wrong")
        self.assertEqual((status, body), (401, b"unauthorized\n"))
        status, body = self.call("POST", "/v2/subscriptions/register",
                                 {"protocol": 1, "node_id": "3" * 64, "name": "x", "active": True,
                                  "generation": GENERATION}, credential=self.access["token"])
        self.assertEqual((status, body), (426, b"unsupported remote protocol; upgrade all nodes\n"))
        status, _ = self.call("GET", "/v2/subscriptions/register")
        self.assertEqual(status, 405)


if __name__ == "__main__":
    unittest.main()
