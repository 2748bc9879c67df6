"""The panel listener's guards: login, Host and Origin checks, hook posts from a
browser, body limits, method checks with Allow, the protection headers, and
robustness against oversized headers and slow clients."""
import http.client
import json
import socket
import time
import unittest

from daemon import LOOPBACK, PROTECTION_HEADERS, SLACK, SharedDaemonTest, request


class Guards(SharedDaemonTest):
    def assertProtected(self, r):
        for name, value in PROTECTION_HEADERS.items():
            self.assertEqual(r.headers.get(name), value, "%s on %r" % (name, r))

    def event(self, sid, **extra):
        e = {"provider": "claude", "session_id": sid, "event": "started"}
        e.update(extra)
        return json.dumps(e)

    # ---- login ------------------------------------------------------------
    def test_protected_paths_need_a_login_even_from_localhost(self):
        for method, path in (("GET", "/v1/status"), ("GET", "/v1/sessions"), ("GET", "/v1/runtime"),
                             ("GET", "/v1/codex-usage"), ("GET", "/v1/clients"), ("DELETE", "/v1/sessions"),
                             ("POST", "/v1/sessions/clear-ended"), ("GET", "/no/such/path"),
                             ("GET", "/v1/authx"), ("GET", "/healthz/x")):
            with self.subTest(method=method, path=path):
                r = self.d.panel(method, path, body="{}" if method != "GET" else None, origin=True,
                                 headers={"Content-Type": "application/json"} if method != "GET" else None)
                self.assertError(r, 401, "login required")
                self.assertProtected(r)

    def test_public_paths(self):
        for method, path, status in (("GET", "/", 200), ("GET", "/healthz", 200), ("POST", "/healthz", 200),
                                     ("GET", "/v1/auth", 200)):
            with self.subTest(method=method, path=path):
                r = self.d.panel(method, path)
                self.assertEqual(r.status, status, r)
                self.assertProtected(r)
        r = self.d.auth("login", {"password": "not the password"})
        self.assertError(r, 401, "incorrect password")
        for path in ("/images/claude.svg", "/images/codex.svg", "/images/none.svg"):
            with self.subTest(path=path):
                r = self.d.panel("GET", path)
                self.assertNotEqual(r.status, 401, "icons need no login")
                self.assertProtected(r)

    def test_icons_are_served(self):
        for name in ("claude", "codex"):
            with self.subTest(icon=name):
                r = self.d.panel("GET", "/images/%s.svg" % name)
                self.assertEqual(r.status, 200)
                self.assertIn(b"<svg", r.body)
        self.assertEqual(self.d.panel("GET", "/images/none.svg").status, 404)

    # ---- hook posts on the panel listener -----------------------------------
    def test_hook_posts_need_a_local_non_browser_client_on_both_listeners(self):
        for listener in ("panel", "hook"):
            with self.subTest(listener=listener):
                self.check_hook_guard(listener)

    def check_hook_guard(self, listener):
        port = self.d.panel_port if listener == "panel" else self.d.hook_port
        send = self.d.panel if listener == "panel" else self.d.hook
        passing = [
            ("Host localhost", {"Host": "localhost:%d" % port}),
            ("Host 127.0.0.1", {}),
            ("Host [::1]", {"Host": "[::1]:%d" % port}),
            ("empty Origin and Sec-Fetch-Site", {"Origin": "", "Sec-Fetch-Site": ""}),
        ]
        refused = [
            ("Sec-Fetch-Site", {"Host": "localhost:%d" % port, "Sec-Fetch-Site": "same-origin"}),
            ("Sec-Fetch-Site none", {"Sec-Fetch-Site": "none"}),
            ("same Origin", {"Origin": self.d.origin}),
            ("null Origin", {"Origin": "null"}),
            ("foreign Host", {"Host": "deskvigil.example:%d" % port}),
            ("Host LOCALHOST", {"Host": "LOCALHOST:%d" % port}),
            ("Host resolving to loopback", {"Host": "ip6-localhost:%d" % port}),
        ]
        for path in ("/v1/events", "/v1/context-usage"):
            for i, (name, headers) in enumerate(passing):
                with self.subTest(path=path, case=name):
                    sid = ("%s-hook-%d" if path == "/v1/events" else "%s-no-such-session-%d") % (listener, i)
                    r = send("POST", path, body=self.event(sid), headers=headers)
                    if path == "/v1/events":
                        self.assertEqual(r.status, 202, r)
                        self.assertEqual(r.json()["state"], "ready")
                    else:
                        self.assertError(r, 400, "unknown session or invalid context usage")
                    if listener == "panel":
                        self.assertProtected(r)
            for name, headers in refused:
                with self.subTest(path=path, case=name):
                    r = send("POST", path, body=self.event("browser"), headers=headers)
                    self.assertError(r, 403, "local hook client required")
                    if listener == "panel":
                        self.assertProtected(r)
        sessions = {s["session_id"] for s in self.d.sessions(self.cookie)}
        self.assertNotIn("browser", sessions)

    def test_loopback_hook_listener_has_no_panel_headers_or_routes(self):
        r = self.d.hook("POST", "/v1/events", body=self.event("plain-hook"))
        self.assertEqual(r.status, 202, r)
        self.assertNotIn("Content-Security-Policy", r.headers)
        self.assertError(self.d.hook("GET", "/v1/sessions"), 404, "404 page not found")
        self.assertError(self.d.hook("GET", "/healthz"), 404, "404 page not found")

    # ---- writes -----------------------------------------------------------
    def test_write_routes_need_the_same_origin(self):
        port = self.d.panel_port
        body = json.dumps({"provider": "claude", "session_id": "nobody", "source_id": "x"})
        cases = [
            ("no Origin", {}),
            ("Origin localhost for Host 127.0.0.1", {"Origin": "http://localhost:%d" % port}),
            ("Origin with a lone slash", {"Origin": "http://127.0.0.1:%d/" % port}),
            ("Origin with a path", {"Origin": "http://127.0.0.1:%d/x" % port}),
            ("Origin with a query", {"Origin": "http://127.0.0.1:%d?x" % port}),
            ("https Origin", {"Origin": "https://127.0.0.1:%d" % port}),
            ("other port", {"Origin": "http://127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1)}),
            ("foreign", {"Origin": "http://evil.example"}),
            ("null", {"Origin": "null"}),
        ]
        for method, path in (("DELETE", "/v1/sessions"), ("POST", "/v1/sessions/clear-ended")):
            for name, headers in cases:
                with self.subTest(method=method, path=path, case=name):
                    hdrs = {"Content-Type": "application/json"}
                    hdrs.update(headers)
                    r = self.d.panel(method, path, body=body if method == "DELETE" else "{}",
                                     headers=hdrs, cookie=self.cookie)
                    self.assertError(r, 403, "same-origin request required")
                    self.assertProtected(r)
        # same origin passes the guard, case of the host ignored
        r = self.d.panel("DELETE", "/v1/sessions", body=body, cookie=self.cookie,
                         headers={"Content-Type": "application/json", "Host": "localhost:%d" % port,
                                  "Origin": "http://LocalHost:%d" % port})
        self.assertError(r, 404, "session not found")

    # ---- bodies -----------------------------------------------------------
    def delete(self, body, content_type="application/json"):
        hdrs = {"Content-Type": content_type} if content_type else {}
        return self.d.panel("DELETE", "/v1/sessions", body=body, headers=hdrs, cookie=self.cookie, origin=True)

    def test_panel_json_bodies(self):
        def padded(n):
            base = {"provider": "claude", "session_id": "", "source_id": "x"}
            base["session_id"] = "s" * (n - len(json.dumps(base, separators=(",", ":"))))
            text = json.dumps(base, separators=(",", ":"))
            self.assertEqual(len(text), n)
            return text

        cases = [
            ("exactly 1024 bytes", padded(1024), "application/json", 404, "session not found"),
            ("1025 bytes", padded(1025), "application/json", 400, "invalid JSON"),
            ("far over the limit", padded(200000), "application/json", 400, "invalid JSON"),
            ("two objects", "{}{}", "application/json", 400, "exactly one JSON value required"),
            ("object and garbage", '{"provider":"a","session_id":"b"} x', "application/json",
             400, "exactly one JSON value required"),
            ("syntax", '{"provider":', "application/json", 400, "invalid JSON"),
            ("unknown field", '{"provider":"a","session_id":"b","extra":1}', "application/json",
             400, "invalid JSON"),
            ("wrong type", '{"provider":1,"session_id":"b"}', "application/json", 400, "invalid JSON"),
            ("empty body", "", "application/json", 400, "invalid JSON"),
            ("text/plain", '{"provider":"a","session_id":"b"}', "text/plain", 400, "application/json required"),
            ("no content type", '{"provider":"a","session_id":"b"}', None, 400, "application/json required"),
            ("charset parameter", '{"provider":"a","session_id":"b","source_id":"x"}',
             "application/json; charset=utf-8", 404, "session not found"),
        ]
        for name, body, ctype, status, message in cases:
            with self.subTest(name):
                r = self.delete(body, ctype)
                self.assertError(r, status, message)
                self.assertProtected(r)

    # ---- methods ----------------------------------------------------------
    def test_method_checks(self):
        cases = [
            ("POST", "/", "method not allowed", {"GET", "HEAD"}, None),
            ("DELETE", "/", "method not allowed", {"GET", "HEAD"}, None),
            ("PUT", "/v1/sessions", None, {"GET", "DELETE"}, None),
            ("GET", "/v1/sessions/clear-ended", None, {"POST"}, None),
            ("GET", "/v1/auth/login", None, {"POST"}, None),
            ("POST", "/v1/auth", None, {"GET"}, None),
            ("POST", "/v1/runtime", None, {"GET"}, None),
        ]
        for method, path, message, allow, _ in cases:
            with self.subTest(method=method, path=path):
                r = self.d.panel(method, path, cookie=self.cookie)
                self.assertEqual(r.status, 405, r)
                if message:
                    self.assertError(r, 405, message)
                allowed = {m.strip() for m in (r.headers.get("Allow") or "").split(",") if m.strip()}
                self.assertTrue(allow <= allowed, "Allow %r lacks %r" % (r.headers.get("Allow"), allow))
                self.assertProtected(r)
        for method, path in (("POST", "/v1/status"), ("HEAD", "/v1/status"), ("DELETE", "/v1/codex-usage"),
                             ("GET", "/v1/events"), ("PUT", "/v1/context-usage")):
            with self.subTest(method=method, path=path):
                r = self.d.panel(method, path, cookie=self.cookie)
                self.assertEqual(r.status, 405, r)
                if method != "HEAD":
                    self.assertError(r, 405, "method not allowed")
                self.assertProtected(r)

    def test_unknown_path_with_login_is_404(self):
        r = self.d.panel("GET", "/v1/nothing-here", cookie=self.cookie)
        self.assertError(r, 404, "404 page not found")
        self.assertProtected(r)

    def test_head_of_the_page_has_headers_and_no_body(self):
        conn = http.client.HTTPConnection(LOOPBACK, self.d.panel_port, timeout=10)
        self.addCleanup(conn.close)
        get = request(self.d.panel_port, "GET", "/")
        head = request(self.d.panel_port, "HEAD", "/", conn=conn)
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        self.assertEqual(head.headers["Content-Type"], get.headers["Content-Type"])
        self.assertTrue(get.headers["Content-Type"].startswith("text/html"))
        self.assertProtected(head)
        # nothing was sent after the headers: the same connection still carries the next answer
        after = request(self.d.panel_port, "GET", "/healthz", conn=conn)
        self.assertEqual(after.status, 200)
        self.assertEqual(after.json()["status"], "ok")

    # ---- hostile clients --------------------------------------------------
    def test_oversized_headers_are_refused_and_the_daemon_keeps_serving(self):
        for port in (self.d.panel_port, self.d.hook_port):
            with self.subTest(port="panel" if port == self.d.panel_port else "hook"):
                s = socket.create_connection((LOOPBACK, port), timeout=10)
                try:
                    head = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    head += b"".join(b"X-Filler-%d: %s\r\n" % (i, b"a" * 1000) for i in range(80))
                    try:
                        s.sendall(head + b"\r\n")
                        answer = s.recv(4096)
                    except (ConnectionResetError, BrokenPipeError):
                        answer = b""
                    if answer:
                        status = int(answer.split(b" ", 2)[1])
                        self.assertGreaterEqual(status, 400)
                        self.assertLess(status, 500)
                finally:
                    s.close()
        self.assertEqual(request(self.d.panel_port, "GET", "/healthz").status, 200)
        r = self.d.hook("POST", "/v1/events", body=self.event("after-big-headers"))
        self.assertEqual(r.status, 202)

    def test_headers_just_under_the_limit_are_accepted(self):
        hdrs = {"X-Filler-%d" % i: "b" * 1000 for i in range(50)}
        r = self.d.panel("GET", "/healthz", headers=hdrs)
        self.assertEqual(r.status, 200)

    def test_slow_hook_client_is_cut_off(self):
        s = socket.create_connection((LOOPBACK, self.d.hook_port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(b"POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # and then nothing
        began = time.monotonic()
        try:
            data = s.recv(4096)
            while data:
                data = s.recv(4096)
        except ConnectionResetError:
            pass
        took = time.monotonic() - began
        self.assertLess(took, 5.0 * SLACK, "the 1-second header time-out closes the connection")
        r = self.d.hook("POST", "/v1/events", body=self.event("after-slow"))
        self.assertEqual(r.status, 202)

    def test_malformed_requests_do_not_hurt_the_daemon(self):
        junk = [b"\x00\x01\x02garbage\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n", b"POST /v1/events HTTP/1.1\r\n"
                b"Host: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                b"POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"]
        for port in (self.d.panel_port, self.d.hook_port):
            for data in junk:
                with self.subTest(port=port, data=data[:20]):
                    s = socket.create_connection((LOOPBACK, port), timeout=5)
                    try:
                        s.sendall(data)
                        s.shutdown(socket.SHUT_WR)
                        try:
                            while s.recv(4096):
                                pass
                        except (ConnectionResetError, socket.timeout):
                            pass
                    finally:
                        s.close()
        self.assertEqual(self.d.proc.poll(), None)
        self.assertEqual(request(self.d.panel_port, "GET", "/healthz").status, 200)


if __name__ == "__main__":
    unittest.main()
