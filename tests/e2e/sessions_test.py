"""Session endpoints: hook ingest and context usage on both listeners, the session
list and status, deleting and clearing ended sessions, usage and runtime summary."""
import datetime
import json
import os
import re
import unittest

from daemon import ApiAssertions, Daemon, post_large

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


def parse_time(text):
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", text)
    base = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    frac = float("0." + m.group(2)) if m.group(2) else 0.0
    zone = datetime.timezone.utc if m.group(3) == "Z" else datetime.timezone(
        datetime.timedelta(hours=int(m.group(3)[:3]), minutes=int(m.group(3)[0] + m.group(3)[4:])))
    return base.replace(tzinfo=zone) + datetime.timedelta(seconds=frac)


class Sessions(ApiAssertions, unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.close)
        self.d.start()
        self.cookie = self.d.setup_password()
        with open(os.path.join(self.d.config_dir, "config.json")) as f:
            self.node_id = json.load(f)["node_id"]

    def event(self, sid, event, provider="claude", **extra):
        e = {"provider": provider, "session_id": sid, "event": event}
        e.update(extra)
        return self.d.post_event(e)

    def write(self, method, path, body):
        return self.d.panel(method, path, body=json.dumps(body), cookie=self.cookie, origin=True,
                            headers={"Content-Type": "application/json"})

    # ---- reading ----------------------------------------------------------
    def test_empty_daemon(self):
        r = self.d.panel("GET", "/v1/sessions", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "application/json")
        self.assertEqual(r.body.strip(), b"[]")
        r = self.d.panel("GET", "/v1/status", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        status = r.json()
        self.assertEqual(status["overall_state"], "idle")
        self.assertEqual(status["total"], 0)
        self.assertNotIn("sessions", status)
        r = self.d.panel("GET", "/v1/codex-usage", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        self.assertIs(r.json()["available"], False)

    def test_ingest_answers_the_session(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        r = self.d.hook("POST", "/v1/events", body={
            "provider": "codex", "session_id": "ingest-1", "event": "started", "cwd": "/w",
            "model": "gpt-5", "source_hook": "SessionStart", "not_a_field": {"x": 1},
            "payload": {"hook_event_name": "SessionStart"}})
        self.assertEqual(r.status, 202, r)
        self.assertEqual(r.headers["Content-Type"], "application/json")
        s = r.json()
        self.assertEqual(s["source_id"], self.node_id)
        self.assertEqual(s["host_label"], "LOCAL")
        self.assertEqual(s["session_short_name"], "S1")
        self.assertEqual((s["provider"], s["session_id"], s["state"]), ("codex", "ingest-1", "ready"))
        self.assertEqual((s["cwd"], s["model"], s["last_event"], s["last_source_hook"]),
                         ("/w", "gpt-5", "started", "SessionStart"))
        for key in ("context_usage", "last_task", "process_pid", "process_start", "source_epoch"):
            self.assertNotIn(key, s)
        self.assertRegex(s["first_seen_at"], RFC3339)
        stamped = parse_time(s["last_event_at"])
        self.assertLess(abs((stamped - before).total_seconds()), 60, "an unset time stamp means now")

        s2 = self.event("ingest-2", "heartbeat", provider="claude")
        self.assertEqual((s2["session_short_name"], s2["state"]), ("S2", "initializing"))
        s1 = self.event("ingest-1", "working", provider="codex")
        self.assertEqual((s1["session_short_name"], s1["state"]), ("S1", "working"))

        listed = self.d.sessions(self.cookie)
        self.assertEqual([(x["provider"], x["session_id"]) for x in listed],
                         [("claude", "ingest-2"), ("codex", "ingest-1")])
        status = self.d.panel("GET", "/v1/status", cookie=self.cookie).json()
        self.assertEqual(status["overall_state"], "working")
        self.assertEqual(status["total"], 2)
        self.assertEqual(status["counts"], {"working": 1, "initializing": 1})
        self.assertEqual(len(status["sessions"]), 2)

    def test_ingest_errors(self):
        big = json.dumps({"provider": "claude", "session_id": "big", "event": "started",
                          "payload": {"blob": "x" * (1 << 20)}})
        cases = [
            ("not JSON", "{", 400, "invalid JSON"),
            ("empty", "", 400, "invalid JSON"),
            ("wrong type", '{"provider":"claude","session_id":5,"event":"started"}', 400, "invalid JSON"),
            ("missing event", '{"provider":"claude","session_id":"a"}', 400,
             "provider, session_id and event are required"),
            ("missing provider", '{"session_id":"a","event":"started"}', 400,
             "provider, session_id and event are required"),
            ("unknown event", '{"provider":"claude","session_id":"a","event":"bogus"}', 400,
             'unknown event "bogus"'),
        ]
        for listener in ("hook", "panel"):
            send = self.d.hook if listener == "hook" else self.d.panel
            for name, body, status, message in cases:
                with self.subTest(listener=listener, case=name):
                    self.assertError(send("POST", "/v1/events", body=body), status, message)
            with self.subTest(listener=listener, case="over 1 MiB"):
                port = self.d.hook_port if listener == "hook" else self.d.panel_port
                self.assertError(post_large(port, "/v1/events", big), 400, "invalid JSON")
            for method in ("GET", "PUT", "DELETE"):
                with self.subTest(listener=listener, method=method):
                    self.assertError(send(method, "/v1/events"), 405, "method not allowed")
                    self.assertError(send(method, "/v1/context-usage"), 405, "method not allowed")
        self.assertEqual(self.d.sessions(self.cookie), [])

    def test_large_event_under_the_limit_and_trailing_data_are_accepted(self):
        body = json.dumps({"provider": "claude", "session_id": "large", "event": "started",
                           "payload": {"blob": "y" * 1000000}})
        self.assertLess(len(body), 1 << 20)
        r = self.d.hook("POST", "/v1/events", body=body, headers={"Content-Type": "text/plain"})
        self.assertEqual(r.status, 202, r)
        r = self.d.hook("POST", "/v1/events", body='{"provider":"claude","session_id":"trail","event":"started"} junk')
        self.assertEqual(r.status, 202, r)

    def test_concurrent_hook_clients(self):
        import http.client
        import threading
        errors = []

        def client(n):
            conn = http.client.HTTPConnection("127.0.0.1", self.d.hook_port, timeout=10)
            try:
                for i in range(40):
                    body = json.dumps({"provider": "codex", "session_id": "par-%d" % n, "event": "working",
                                       "turn_id": "t%d" % i})
                    conn.request("POST", "/v1/events", body=body)
                    r = conn.getresponse()
                    r.read()
                    if r.status != 202:
                        errors.append(r.status)
            except Exception as e:  # recorded and reported below
                errors.append(repr(e))
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        listed = self.d.sessions(self.cookie)
        self.assertEqual(sorted(s["session_id"] for s in listed), ["par-%d" % n for n in range(8)])
        self.assertEqual({s["last_turn_id"] for s in listed}, {"t39"})
        self.assertEqual(sorted(s["session_short_name"] for s in listed), sorted("S%d" % n for n in range(1, 9)))

    # ---- context usage ----------------------------------------------------
    def usage(self, provider, sid):
        return self.d.session(self.cookie, provider, sid).get("context_usage")

    def test_context_usage(self):
        self.event("ctx", "started")
        past = "2001-02-03T04:05:06Z"
        r = self.d.hook("POST", "/v1/context-usage", body={
            "provider": "claude", "session_id": "ctx",
            "context_usage": {"used_percent": 12.5, "used_tokens": 25000, "window_tokens": 200000,
                              "updated_at": past}})
        self.assertEqual((r.status, r.body), (204, b""))
        u = self.usage("claude", "ctx")
        self.assertEqual((u["used_percent"], u["used_tokens"], u["window_tokens"]), (12.5, 25000, 200000))
        stored = parse_time(u["updated_at"])
        self.assertLess(abs((stored - datetime.datetime.now(datetime.timezone.utc)).total_seconds()), 60,
                        "the time of receipt replaces the sender's")

        r = self.d.hook("POST", "/v1/context-usage", body={"provider": "claude", "session_id": "ctx",
                                                           "context_usage": None})
        self.assertEqual(r.status, 204)
        self.assertIsNone(self.usage("claude", "ctx"))

        bad = [
            ("unknown session", {"provider": "claude", "session_id": "nobody",
                                 "context_usage": {"used_percent": 1, "used_tokens": 1, "window_tokens": 10}}),
            ("unknown provider", {"provider": "other", "session_id": "ctx"}),
            ("percent over 100", {"provider": "claude", "session_id": "ctx",
                                  "context_usage": {"used_percent": 100.5, "used_tokens": 1, "window_tokens": 10}}),
            ("zero window", {"provider": "claude", "session_id": "ctx",
                             "context_usage": {"used_percent": 1, "used_tokens": 1, "window_tokens": 0}}),
            ("negative tokens", {"provider": "claude", "session_id": "ctx",
                                 "context_usage": {"used_percent": 1, "used_tokens": -1, "window_tokens": 10}}),
            ("null names no session", "null"),
        ]
        for name, body in bad:
            with self.subTest(name):
                self.assertError(self.d.hook("POST", "/v1/context-usage", body=body), 400,
                                 "unknown session or invalid context usage")
        self.assertIsNone(self.usage("claude", "ctx"))
        for name, body in (("not JSON", "{"), ("over 4096 bytes",
                                               json.dumps({"provider": "claude", "session_id": "c" * 5000}))):
            with self.subTest(name):
                self.assertError(self.d.hook("POST", "/v1/context-usage", body=body), 400, "invalid JSON")

    # ---- deleting and clearing --------------------------------------------
    def test_delete_ended_session(self):
        self.event("live", "started")
        self.event("done", "started", provider="codex")
        self.event("done", "ended", provider="codex", message="exit")
        cases = [
            ("null", None, 400, "provider and session_id required"),
            ("no session id", {"provider": "codex", "source_id": self.node_id}, 400,
             "provider and session_id required"),
            ("no provider", {"session_id": "done", "source_id": self.node_id}, 400,
             "provider and session_id required"),
            ("unknown", {"provider": "claude", "session_id": "nobody", "source_id": self.node_id}, 404,
             "session not found"),
            ("other provider", {"provider": "claude", "session_id": "done", "source_id": self.node_id}, 404,
             "session not found"),
            ("other node", {"provider": "codex", "session_id": "done", "source_id": "f" * 64}, 404,
             "session not found"),
            ("not ended", {"provider": "claude", "session_id": "live", "source_id": self.node_id}, 409,
             "session is not ended"),
        ]
        for name, body, status, message in cases:
            with self.subTest(name):
                self.assertError(self.write("DELETE", "/v1/sessions", body), status, message)
        self.assertEqual(len(self.d.sessions(self.cookie)), 2)

        r = self.write("DELETE", "/v1/sessions", {"provider": "codex", "session_id": "done",
                                                  "source_id": self.node_id})
        self.assertEqual((r.status, r.body), (204, b""))
        self.assertEqual([s["session_id"] for s in self.d.sessions(self.cookie)], ["live"])
        self.assertError(self.write("DELETE", "/v1/sessions", {"provider": "codex", "session_id": "done",
                                                               "source_id": self.node_id}),
                         404, "session not found")
        # a new start revives it under its old short name
        s = self.event("done", "started", provider="codex")
        self.assertEqual((s["state"], s["session_short_name"]), ("ready", "S2"))

    def test_clear_ended_sessions(self):
        for sid in ("a", "b", "c"):
            self.event(sid, "started")
        self.event("a", "ended")
        self.event("b", "ended")
        for name, body in (("null", None), ("epoch only", {"source_epoch": "e1"})):
            with self.subTest(name):
                self.assertError(self.write("POST", "/v1/sessions/clear-ended", body), 400,
                                 "session history scope required")
        r = self.write("POST", "/v1/sessions/clear-ended", {"source_id": "f" * 64})
        self.assertEqual((r.status, r.json()), (200, {"deleted": 0}))
        r = self.write("POST", "/v1/sessions/clear-ended", {"source_id": self.node_id, "source_epoch": "e1"})
        self.assertEqual((r.status, r.json()), (200, {"deleted": 0}))
        self.assertEqual(len(self.d.sessions(self.cookie)), 3)
        r = self.write("POST", "/v1/sessions/clear-ended", {})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"deleted": 2})
        self.assertEqual([s["session_id"] for s in self.d.sessions(self.cookie)], ["c"])
        self.event("c", "ended")
        r = self.write("POST", "/v1/sessions/clear-ended", {"source_id": self.node_id})
        self.assertEqual(r.json(), {"deleted": 1})
        self.assertEqual(self.d.sessions(self.cookie), [])

    # ---- runtime ----------------------------------------------------------
    def test_runtime_summary(self):
        claude_settings = os.path.join(self.d.home, ".claude", "settings.json")
        os.makedirs(os.path.dirname(claude_settings))
        with open(claude_settings, "w") as f:
            json.dump({"hooks": {"Stop": [{"hooks": [{"type": "command",
                                                      "command": "'/x/deskvigil' hook --provider claude"}]}]}}, f)
        r = self.d.panel("GET", "/v1/runtime", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        rt = r.json()
        self.assertEqual(rt["clients"], [])
        self.assertIsInstance(rt["remote_enabled"], bool)
        self.assertIsInstance(rt["can_export_access"], bool)
        local = rt["local"]
        self.assertEqual(local["host_label"], "LOCAL")
        self.assertEqual([p["name"] for p in local["providers"]], ["Codex", "Claude Code"])
        hooks = {p["name"]: p["hooks_installed"] for p in local["providers"]}
        self.assertEqual(hooks, {"Codex": False, "Claude Code": True})
        self.assertNotIn("last_report_at", local)

        s = self.event("rt", "started")
        local = self.d.panel("GET", "/v1/runtime", cookie=self.cookie).json()["local"]
        self.assertEqual(local["last_report_at"], s["last_event_at"])


if __name__ == "__main__":
    unittest.main()
