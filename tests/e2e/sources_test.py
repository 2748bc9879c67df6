"""Node sharing between real daemons on loopback: one node's access export added as
a source on another, sessions, alerts and Codex usage flowing across over pinned
HTTPS, the source's states when its node stops, returns, refuses or misbehaves, and
the settings, sources, web-access and restart endpoints around them."""
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from appserver_peer import AppServer  # noqa: E402
from daemon import SLACK, ApiAssertions, Daemon, wait_for  # noqa: E402

LIMITS = {"rateLimitsByLimitId": {"codex": {"limitId": "codex", "limitName": "Codex",
                                            "primary": {"usedPercent": 10, "windowDurationMins": 300,
                                                        "resetsAt": 1772355907}}}}


def node_id(daemon):
    with open(os.path.join(daemon.config_dir, "server.json")) as f:
        return json.load(f)["server_id"]


class Node:
    """A daemon with its first password set."""

    def __init__(self, **kw):
        self.d = Daemon(**kw).start()
        self.cookie = self.d.setup_password()

    def get(self, path, **kw):
        return self.d.panel("GET", path, cookie=self.cookie, **kw)

    def write(self, method, path, body):
        return self.d.panel(method, path, body=body, cookie=self.cookie, origin=True)

    def export(self):
        r = self.get("/v1/access/export")
        assert r.status == 200, r
        return r.json()

    def add_source(self, name, access, url=None, **extra):
        body = {"name": name, "url": url or "https://127.0.0.1:%s" % access["port"].rsplit(":", 1)[1],
                "enabled": True, "token": access["token"], "fingerprint": access["fingerprint"]}
        body.update(extra)
        r = self.write("POST", "/v1/sources", body)
        assert r.status == 201, r
        return [s for s in r.json()["config"]["sources"] if s["name"] == name.upper()][0]["id"]

    def source(self, source_id):
        for s in self.get("/v1/sources").json()["sources"]:
            if s["id"] == source_id:
                return s
        return None

    def wait_state(self, source_id, state, timeout=15):
        got = wait_for(lambda: (self.source(source_id) or {}).get("state") == state and self.source(source_id),
                       timeout=timeout * SLACK)
        assert got, "source never became %s: %r\n%s" % (state, self.source(source_id), self.d.log()[-3000:])
        return got

    def sessions(self):
        return self.d.sessions(self.cookie)

    def remote(self, session_id):
        return [s for s in self.sessions() if s["session_id"] == session_id]


def event(session_id, name, provider="codex", turn="t1"):
    return {"provider": provider, "session_id": session_id, "event": name, "turn_id": turn}


class TwoNodes(ApiAssertions, unittest.TestCase):
    """Node A serves; node B subscribes to it."""

    @classmethod
    def setUpClass(cls):
        cls.codex_home = tempfile.mkdtemp(prefix="deskvigil-codex-")
        cls.app = AppServer(cls.codex_home, {"account/rateLimits/read": LIMITS}).start()
        cls.a = Node(env={"CODEX_HOME": cls.codex_home}, log_level="debug")
        cls.b = Node(log_level="debug")
        cls.a_id = node_id(cls.a.d)
        cls.source = cls.b.add_source("alpha", cls.a.export())

    @classmethod
    def tearDownClass(cls):
        cls.b.d.close()
        cls.a.d.close()
        cls.app.stop()
        shutil.rmtree(cls.codex_home, ignore_errors=True)

    def test_1_export_add_and_sessions_flow_across(self):
        access = self.a.export()
        self.assertEqual(access["port"], "127.0.0.1:%d" % self.a.d.remote_port)
        with open(os.path.join(self.a.d.config_dir, "server.json")) as f:
            pem = json.load(f)["certificate"]
        self.assertEqual(access["fingerprint"], hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest())

        view = self.b.get("/v1/sources").json()
        [entry] = [s for s in view["config"]["sources"] if s["id"] == self.source]
        self.assertEqual((entry["name"], entry.get("has_token"), "token" in entry), ("ALPHA", True, False))
        self.assertEqual(len(entry["id"]), 64)
        self.b.wait_state(self.source, "online")

        self.a.d.post_event(event("flow-1", "working"))
        got = wait_for(lambda: self.b.remote("flow-1"), timeout=5 * SLACK, step=0.02)
        self.assertTrue(got, self.b.d.log()[-2000:])
        [s] = got
        self.assertEqual((s["host_label"], s["source_id"], s["state"]), ("ALPHA", self.a_id, "working"))
        self.assertEqual(len(s["source_epoch"]), 64)
        status = self.b.get("/v1/status").json()
        self.assertGreaterEqual(status["counts"]["working"], 1)
        self.assertEqual(status["overall_state"], "working")

        # A completion arrives as an alert with the remote node's id and epoch.
        self.a.d.post_event(event("flow-1", "completed"))
        log = self.b.d.wait_for_log("remote alert delivered", timeout=5 * SLACK)
        self.assertIn("session_id=flow-1", log)
        self.assertIn("kind=completed", log)

        runtime = self.b.get("/v1/runtime").json()
        self.assertEqual(runtime["sources"][0]["state"], "online")
        self.assertNotIn("token", runtime["config"]["sources"][0])
        clients = self.a.get("/v1/clients").json()
        self.assertEqual([c["node_id"] for c in clients], [node_id(self.b.d)])
        self.assertTrue(clients[0]["online"])

    def test_2_usage_is_merged_with_prefixed_ids(self):
        self.b.wait_state(self.source, "online")

        def merged():
            u = self.b.get("/v1/codex-usage").json()
            return u.get("available") and u
        usage = wait_for(merged, timeout=10 * SLACK)
        self.assertTrue(usage, self.b.get("/v1/codex-usage").json())
        self.assertEqual([l["id"] for l in usage["limits"]], [self.a_id + ":codex"])
        self.assertEqual(usage["limits"][0]["name"], "ALPHA \u00b7 Codex")
        self.assertEqual([(u["source_id"], u["host_label"]) for u in usage["sources"]],
                         [(node_id(self.b.d), "LOCAL"), (self.a_id, "ALPHA")])

    def test_3_dismissing_ended_remote_sessions(self):
        self.b.wait_state(self.source, "online")
        for sid in ("gone-1", "gone-2", "live-1"):
            self.a.d.post_event(event(sid, "working"))
        for sid in ("gone-1", "gone-2"):
            self.a.d.post_event(event(sid, "ended"))
        self.assertTrue(wait_for(lambda: len([s for s in self.b.sessions() if s["session_id"] in ("gone-1", "gone-2")
                                              and s["state"] == "ended"]) == 2, timeout=5 * SLACK))
        [gone] = self.b.remote("gone-1")
        ref = {k: gone[k] for k in ("source_id", "source_epoch", "provider", "session_id")}

        live = {k: self.b.remote("live-1")[0][k] for k in ("source_id", "source_epoch", "provider", "session_id")}
        self.assertError(self.b.write("DELETE", "/v1/sessions", live), 409, "session is not ended")
        self.assertEqual(self.b.write("DELETE", "/v1/sessions", ref).status, 204)
        self.assertEqual(self.b.remote("gone-1"), [])
        self.assertEqual(len(self.a.d.session(self.a.cookie, "codex", "gone-1") and [1]), 1)  # still on A
        self.assertError(self.b.write("DELETE", "/v1/sessions", ref), 404, "session not found")

        r = self.b.write("POST", "/v1/sessions/clear-ended", {"source_id": self.a_id, "source_epoch": ref["source_epoch"]})
        self.assertEqual(r.json(), {"deleted": 1})
        self.assertEqual(self.b.remote("gone-2"), [])
        self.assertEqual(len(self.b.remote("live-1")), 1)

    def test_4_rename_relabels_without_reconnecting_and_disable_stops(self):
        self.b.wait_state(self.source, "online")
        self.a.d.post_event(event("label-1", "working"))
        wait_for(lambda: self.b.remote("label-1"), timeout=5 * SLACK)
        epoch = self.b.remote("label-1")[0]["source_epoch"]
        r = self.b.write("PATCH", "/v1/sources/" + self.source, {"name": "beta"})
        self.assertEqual(r.status, 200, r)
        [s] = self.b.remote("label-1")
        self.assertEqual((s["host_label"], s["source_epoch"]), ("BETA", epoch))
        self.assertEqual(self.b.source(self.source)["state"], "online")

        r = self.b.write("PATCH", "/v1/sources/" + self.source, {"enabled": False})
        self.assertEqual(self.b.source(self.source)["state"], "disabled")
        self.assertEqual(self.b.remote("label-1"), [])
        self.assertEqual(self.b.write("PATCH", "/v1/sources/" + self.source, {"enabled": True, "name": "alpha"}).status,
                         200)
        self.b.wait_state(self.source, "online")
        self.assertTrue(wait_for(lambda: self.b.remote("label-1"), timeout=5 * SLACK))

    def test_5_node_stops_goes_offline_and_comes_back_with_a_new_epoch(self):
        self.b.wait_state(self.source, "online")
        self.a.d.post_event(event("epoch-1", "working"))
        wait_for(lambda: self.b.remote("epoch-1"), timeout=5 * SLACK)
        old_epoch = self.b.remote("epoch-1")[0]["source_epoch"]

        code, _ = self.a.d.stop()
        self.assertEqual(code, 0)
        offline = self.b.wait_state(self.source, "offline", timeout=10)
        self.assertTrue(offline["error"])
        [s] = self.b.remote("epoch-1")
        self.assertEqual(s["state"], "offline")
        self.assertEqual(self.b.get("/v1/status").json()["overall_state"], "offline")

        self.a.d.start()  # same home: same node id and certificate, a new epoch
        self.a.cookie = self.a.d.login()
        self.b.wait_state(self.source, "online", timeout=40)
        self.a.d.post_event(event("epoch-1", "working"))
        got = wait_for(lambda: [s for s in self.b.remote("epoch-1") if s["state"] == "working"], timeout=5 * SLACK)
        self.assertTrue(got)
        sessions = self.b.remote("epoch-1")
        self.assertEqual(len(sessions), 1, sessions)
        self.assertNotEqual(sessions[0]["source_epoch"], old_epoch)

    def test_6_restart_through_the_endpoint_while_subscribed(self):
        self.b.wait_state(self.source, "online")
        before = self.a.get("/v1/web-access").json()["instance_id"]
        r = self.a.write("POST", "/v1/restart", {})
        self.assertEqual(r.status, 202, r)
        self.assertEqual(r.json(), {"status": "restarting", "instance_id": before})

        def new_instance():
            try:
                self.a.cookie = self.a.d.login()
                return self.a.get("/v1/web-access").json()["instance_id"] != before
            except (OSError, AssertionError):
                return False
        self.assertTrue(wait_for(new_instance, timeout=15 * SLACK))
        self.a.d.wait_for_log("DeskVigil daemon restarting")
        # The subscriber sees its stream end and comes back (after its back-off) to the new run.
        self.a.d.post_event(event("after-restart", "working"))
        got = wait_for(lambda: self.b.remote("after-restart"), timeout=40 * SLACK)
        self.assertTrue(got, self.b.source(self.source))
        self.assertEqual(self.b.source(self.source)["state"], "online")


class BadPeers(ApiAssertions, unittest.TestCase):
    """Peers that misbehave on a node's subscription listener cannot hold up its
    subscribers or its hook ingest."""

    def setUp(self):
        self.a = Node()
        self.b = Node()
        with open(os.path.join(self.a.d.config_dir, "server.json")) as f:
            self.token = json.load(f)["token"]
        self.source = self.b.add_source("alpha", self.a.export())
        self.b.wait_state(self.source, "online")
        self.socks = []

    def tearDown(self):
        for sock in self.socks:
            sock.close()
        self.b.d.close()
        self.a.d.close()

    def tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(10)
        raw.connect(("127.0.0.1", self.a.d.remote_port))
        sock = ctx.wrap_socket(raw)
        self.socks.append(sock)
        return sock

    def exchange(self, head, body=b""):
        sock = self.tls()
        try:
            sock.sendall(head + body)
        except (ssl.SSLError, OSError):
            pass  # the node answered and closed before taking the whole body
        answer = b""
        try:
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except (ssl.SSLError, OSError):
            pass
        return answer

    def register(self, node, body=None):
        body = body if body is not None else json.dumps(
            {"protocol": 2, "node_id": node, "name": "peer", "active": True, "generation": "f" * 64}).encode()
        head = ("POST /v2/subscriptions/register HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                "Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n" % (self.token, len(body))).encode()
        return self.exchange(head, body)

    # How quickly is measured in bench/ (relay_latency); here, that it flows at all.
    def assertFlows(self, session_id):
        self.a.d.post_event(event(session_id, "working"))
        self.assertTrue(wait_for(lambda: self.b.remote(session_id), timeout=5 * SLACK, step=0.02))

    def test_bad_bodies_silent_streams_and_a_registration_flood(self):
        # Bodies that are too large or not JSON are refused; the connection does not linger.
        answer = self.register(None, body=b"{" + b" " * (2 << 20) + b"}")
        if answer:  # the answer may be lost with the connection when the body was cut off
            self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:80])
            self.assertIn(b"invalid registration", answer)
        self.assertTrue(self.register(None, body=b"{nope").startswith(b"HTTP/1.1 400"))

        # Twenty streams that never read a byte.
        for i in range(20):
            lease = json.loads(self.register("%064x" % (i + 1)).split(b"\r\n\r\n", 1)[1])["lease"]
            self.tls().sendall(("GET /v2/subscriptions/stream HTTP/1.1\r\nHost: a\r\n"
                                "Authorization: Bearer %s\r\n\r\n" % lease).encode())
        self.assertFlows("silent-1")

        # A flood of distinct nodes fills the listener's capacity and is then refused.
        statuses = [self.register("%064x" % (1000 + i))[9:12] for i in range(260)]
        self.assertIn(b"503", statuses)
        self.assertTrue(all(s in (b"201", b"503") for s in statuses), set(statuses))
        for sock in self.socks:
            sock.close()
        self.socks = []
        self.assertFlows("flood-1")
        self.assertEqual(self.b.source(self.source)["state"], "online")


    def test_dribbled_bodies_are_cut_off(self):
        # Without a valid lease a report is refused from its head alone: the body is never waited for.
        sock = self.tls()
        began = time.monotonic()
        sock.sendall(b"POST /v2/subscriptions/report HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                     b"Authorization: Bearer " + b"0" * 64 + b"\r\nContent-Length: 1000\r\n\r\n{")
        answer = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer[:60])
        self.assertTrue(answer.endswith(b"unauthorized\n"), answer)
        self.assertLess(time.monotonic() - began, 5 * SLACK)  # not the 10 s a body may take

        # With credentials a body still has to arrive within the listener's 10 seconds.
        sock = self.tls()
        sock.settimeout(30)
        began = time.monotonic()
        sock.sendall(("POST /v2/subscriptions/register HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                      "Authorization: Bearer %s\r\nContent-Length: 100\r\n\r\n{" % self.token).encode())
        closed = False
        while time.monotonic() - began < 20 * SLACK:
            try:
                sock.sendall(b" ")
                if sock.recv(4096) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError):
                closed = True
                break
        self.assertTrue(closed)
        self.assertLess(time.monotonic() - began, 12 * SLACK)
        # Meanwhile the real subscriber kept streaming.
        self.assertEqual(self.b.source(self.source)["state"], "online")
        self.assertFlows("dribble-1")


class SourceFailures(ApiAssertions, unittest.TestCase):
    """What a source shows when its node refuses it."""

    @classmethod
    def setUpClass(cls):
        cls.a = Node()
        cls.b = Node()
        cls.access = cls.a.export()

    @classmethod
    def tearDownClass(cls):
        cls.b.d.close()
        cls.a.d.close()

    def tearDown(self):
        for s in self.b.get("/v1/sources").json()["config"]["sources"]:
            self.b.write("DELETE", "/v1/sources/" + s["id"], None)

    def test_wrong_token(self):
        sid = self.b.add_source("badtok", dict(self.access, token="0" * 64))
        s = self.b.wait_state(sid, "authentication_failed")
        self.assertEqual(s["error"], "remote returned HTTP 401")

    def test_wrong_fingerprint(self):
        sid = self.b.add_source("badfp", dict(self.access, fingerprint="1" * 64))
        s = self.b.wait_state(sid, "offline")
        self.assertIn("server certificate fingerprint mismatch", s["error"])
        self.assertTrue(s["error"].startswith("server request failed: "), s["error"])

    def test_unconfigured_and_unusable_fingerprint(self):
        sid = self.b.add_source("nofp", dict(self.access, fingerprint=""))
        s = self.b.wait_state(sid, "unconfigured")
        self.assertEqual(s["error"], "Access token and certificate fingerprint required")

    def test_local_node_and_duplicates(self):
        own = self.b.export()
        sid = self.b.add_source("self", own)
        s = self.b.wait_state(sid, "offline")
        self.assertEqual(s["error"], "cannot subscribe to the local node")

        # A second source reaching a node this one is already connected to: the node refuses it.
        first = self.b.add_source("one", self.access)
        self.b.wait_state(first, "online")
        second = self.b.add_source("two", self.access, url="https://localhost:%d/" % self.a.d.remote_port)
        s = self.b.wait_state(second, "error")
        self.assertEqual(s["error"], "Duplicate source or node instance already connected")

    def test_source_requests_are_checked(self):
        r = self.b.write("POST", "/v1/sources", {"name": "x", "id": "abc", "url": "https://127.0.0.1:1"})
        self.assertError(r, 400, "source ID is assigned by the node")
        r = self.b.write("POST", "/v1/sources", {"name": "xyz", "url": "http://127.0.0.1:1"})
        self.assertError(r, 400, "source URL must be an HTTPS origin")
        r = self.b.d.panel("POST", "/v1/sources", body='{"name":"abc"}', cookie=self.b.cookie, origin=True,
                           headers={"Content-Type": "application/json; charset=utf-8"})
        self.assertError(r, 400, "application/json required")
        r = self.b.write("POST", "/v1/sources", {"name": "abc", "bogus": 1})
        self.assertError(r, 400, "invalid JSON")
        self.assertError(self.b.write("PATCH", "/v1/sources/nope", {"name": "abc"}), 404, "404 page not found")
        sid = self.b.add_source("keep", self.access)
        self.assertError(self.b.write("PATCH", "/v1/sources/" + sid, {"has_token": False}), 400, "invalid JSON")
        r = self.b.write("PATCH", "/v1/sources/" + sid, {"token": ""})  # an empty token keeps the stored one
        self.assertEqual(r.status, 200)
        with open(os.path.join(self.b.d.config_dir, "config.json")) as f:
            stored = [s for s in json.load(f)["sources"] if s["id"] == sid][0]
        self.assertEqual(stored["token"], self.access["token"])
        self.assertError(self.b.write("POST", "/v1/sources", {"name": "KEEP", "url": "https://127.0.0.2:1"}), 400,
                         self.b.write("POST", "/v1/sources", {"name": "keep", "url": "https://127.0.0.2:1"}).text.strip())


class FakeNode:
    """A scripted node on TLS: answers by path, records what it was sent."""

    def __init__(self, answers):
        self.dir = tempfile.mkdtemp(prefix="deskvigil-fake-")
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "1", "-subj", "/CN=fake", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=30)
        with open(cert) as f:
            self.fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        self.answers = answers
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                fake.requests.append((self.path, body))
                status, answer = fake.answers.get(self.path, (404, b"404 page not found\n"))
                if callable(answer):
                    answer = answer()
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_POST

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.handle_error = lambda *a: None  # a client that leaves a body unread
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


def registered(node="c" * 64):
    return json.dumps({"protocol": 2, "node_id": node, "lease": "d" * 64, "epoch": "e" * 64}).encode()


class ProtocolAnswers(ApiAssertions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = Node()

    @classmethod
    def tearDownClass(cls):
        cls.b.d.close()

    def check(self, answers, state, error):
        fake = FakeNode(answers)
        try:
            sid = self.b.add_source("fake", {"port": "127.0.0.1:%d" % fake.port, "token": "f" * 64,
                                             "fingerprint": fake.fingerprint})
            s = self.b.wait_state(sid, state)
            self.assertEqual(s.get("error"), error)
            self.b.write("DELETE", "/v1/sources/" + sid, None)
            return fake
        finally:
            fake.close()

    def test_answers_map_to_states(self):
        cases = [
            ({"/v2/subscriptions/register": (426, b"")}, "version_mismatch",
             "Remote protocol 2 required; upgrade all nodes"),
            ({}, "version_mismatch", "Remote protocol 2 required; upgrade all nodes"),  # 404
            ({"/v2/subscriptions/register": (409, b"")}, "error",
             "Duplicate source or node instance already connected"),
            ({"/v2/subscriptions/register": (302, b"")}, "offline", "remote returned HTTP 302"),
            ({"/v2/subscriptions/register": (201, b'{"protocol":1}')}, "offline", "unsupported registration response"),
            # The status counts before the body, however large the body is.
            ({"/v2/subscriptions/register": (401, b"x" * (2 << 20))}, "authentication_failed",
             "remote returned HTTP 401"),
            # A lease the node no longer knows (expired) on the first report.
            ({"/v2/subscriptions/register": (201, registered()), "/v2/subscriptions/report": (401, b"unauthorized\n")},
             "authentication_failed", "remote returned HTTP 401"),
            ({"/v2/subscriptions/register": (201, registered()), "/v2/subscriptions/report": (204, b""),
              "/v2/subscriptions/stream": (200, b"")}, "offline", "stream returned HTTP 200"),
        ]
        for answers, state, error in cases:
            with self.subTest(error=error):
                fake = self.check(answers, state, error)
                if state == "authentication_failed" and "/v2/subscriptions/report" in answers:
                    paths = [p for p, _ in fake.requests]
                    self.assertIn("/v2/subscriptions/unregister", paths)
                    reg = json.loads(fake.requests[0][1])
                    self.assertEqual((reg["protocol"], reg["node_id"], reg["active"]),
                                     (2, node_id(self.b.d), True))


    def test_two_sources_reaching_one_node(self):
        answers = {"/v2/subscriptions/register": (201, registered()), "/v2/subscriptions/report": (204, b""),
                   "/v2/subscriptions/stream": (200, b"")}
        fake = FakeNode(answers)
        try:
            access = {"port": "127.0.0.1:%d" % fake.port, "token": "f" * 64, "fingerprint": fake.fingerprint}
            first = self.b.add_source("first", access)
            self.b.wait_state(first, "offline")
            second = self.b.add_source("second", access, url="https://localhost:%d" % fake.port)
            s = self.b.wait_state(second, "offline")
            self.assertEqual(s["error"], "duplicate source node")
            for sid in (first, second):
                self.b.write("DELETE", "/v1/sources/" + sid, None)
        finally:
            fake.close()


class Settings(ApiAssertions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.n = Node()

    @classmethod
    def tearDownClass(cls):
        cls.n.d.close()

    def test_session_timeout(self):
        r = self.n.write("PATCH", "/v1/settings", {"session_timeout": "30m"})
        self.assertEqual(r.json(), {"session_timeout": "30m0s", "session_timeout_minutes": 30})
        self.assertEqual(self.n.get("/v1/settings").json()["session_timeout"], "30m0s")
        with open(os.path.join(self.n.d.config_dir, "config.json")) as f:
            self.assertEqual(json.load(f)["session_timeout"], "30m0s")
        self.assertError(self.n.write("PATCH", "/v1/settings", {}), 400, "session_timeout is required")
        self.assertError(self.n.write("PATCH", "/v1/settings", {"session_timeout": "-1m"}), 400,
                         "session timeout must be positive")
        self.assertEqual(self.n.get("/v1/runtime").json()["settings"]["session_timeout"], "30m0s")

    def test_head_only_reads(self):
        before = self.n.get("/v1/sources").json()
        cases = [("/v1/sources", {"name": "HEADX", "url": "https://127.0.0.1:1", "enabled": False}),
                 ("/v1/settings", {"session_timeout": "7m"}),
                 ("/v1/web-access", {"external_access": True})]
        for path, body in cases:
            with self.subTest(path=path):
                r = self.n.write("HEAD", path, body)
                self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(self.n.get("/v1/sources").json(), before)
        self.assertNotEqual(self.n.get("/v1/settings").json()["session_timeout"], "7m0s")

    def test_access_export_guard(self):
        self.assertEqual(self.n.get("/v1/access/export", headers={"Sec-Fetch-Site": "none"}).status, 200)
        self.assertError(self.n.get("/v1/access/export", headers={"Sec-Fetch-Site": "cross-site"}), 403,
                         "local same-origin request required")
        self.assertError(self.n.get("/v1/access/export", headers={"Origin": "http://evil.example"}), 403,
                         "local same-origin request required")
        r = self.n.d.panel("POST", "/v1/access/export", cookie=self.n.cookie, origin=True)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Cache-Control"], "no-store")

    def test_web_access_with_command_line_listen_and_restart_guard(self):
        view = self.n.get("/v1/web-access").json()
        self.assertEqual((view["can_configure"], view["can_restart"], view["external_access"]), (False, True, False))
        self.assertError(self.n.write("PATCH", "/v1/web-access", {"external_access": True}), 409,
                         "listen address is overridden by the command line")
        r = self.n.d.panel("POST", "/v1/restart", body="null", cookie=self.n.cookie, origin=True,
                           headers={"Content-Type": "application/json"})
        self.assertError(r, 400, "JSON object required")


class WebAccess(ApiAssertions, unittest.TestCase):
    """A daemon whose panel address comes from its configuration file."""

    def test_enable_needs_a_password_and_a_restart(self):
        d = Daemon()
        try:
            d.start()
            d.stop()
            path = os.path.join(d.config_dir, "config.json")
            with open(path) as f:
                cfg = json.load(f)
            cfg["listen"] = "127.0.0.1:%d" % d.panel_port
            with open(path, "w") as f:
                json.dump(cfg, f)
            d.use_listen = False
            d.start()
            r = d.panel("PATCH", "/v1/web-access", body={"external_access": True}, origin=True)
            self.assertError(r, 401, "login required")
            cookie = d.setup_password()
            d.panel("POST", "/v1/auth/logout", body={}, cookie=cookie, origin=True)
            cookie = d.login()
            r = d.panel("PATCH", "/v1/web-access", body={"external_access": True}, cookie=cookie, origin=True)
            self.assertEqual(r.status, 200, r)
            view = r.json()
            self.assertEqual((view["external_access"], view["restart_required"], view["listen"]),
                             (True, True, "0.0.0.0:%d" % d.panel_port))
            with open(path) as f:
                self.assertEqual(json.load(f)["listen"], "0.0.0.0:%d" % d.panel_port)
            self.assertError(d.panel("PATCH", "/v1/web-access", body={}, cookie=cookie, origin=True), 400,
                             "external_access is required")
            r = d.panel("PATCH", "/v1/web-access", body={"external_access": False}, cookie=cookie, origin=True)
            self.assertEqual(r.json()["restart_required"], False)
        finally:
            d.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
