"""The daemon against a stand-in Codex app-server on its Unix socket: rate limits on
/v1/codex-usage, runtime waits and context usage reaching the sessions, reconnects."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from appserver_peer import AppServer  # noqa: E402
from daemon import SLACK, Daemon, wait_for  # noqa: E402

LIMITS = {"rateLimitsByLimitId": {
    "codex": {"limitId": "codex", "limitName": "Codex",
              "primary": {"usedPercent": 42.5, "windowDurationMins": 300, "resetsAt": 1772355907},
              "secondary": {"usedPercent": None, "windowDurationMins": 10080, "resetsAt": None}},
    "a-first": {"limitId": "a-first"}}}


class CodexAppServer(unittest.TestCase):
    def setUp(self):
        self.codex_home = tempfile.mkdtemp(prefix="deskvigil-codex-")
        self.server = None
        self.daemon = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        if self.daemon:
            self.daemon.close()

    def start(self, answers=None, with_server=True):
        if with_server:
            self.server = AppServer(self.codex_home, answers).start()
        self.daemon = Daemon(env={"CODEX_HOME": self.codex_home}).start()
        self.cookie = self.daemon.setup_password()

    def usage(self):
        r = self.daemon.panel("GET", "/v1/codex-usage", cookie=self.cookie)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def node_id(self):
        r = self.daemon.panel("GET", "/v1/runtime", cookie=self.cookie)
        return r.json()["node_id"]

    def session(self, session_id):
        for s in self.daemon.sessions(self.cookie):
            if s["session_id"] == session_id:
                return s
        return None

    def test_without_app_server_usage_is_not_available(self):
        self.start(with_server=False)
        usage = self.usage()
        node = self.node_id()
        self.assertEqual(usage, {"available": False, "updated_at": "0001-01-01T00:00:00Z",
                                 "sources": [{"source_id": node, "host_label": "LOCAL", "available": False,
                                              "updated_at": "0001-01-01T00:00:00Z"}]})
        self.assertEqual(self.daemon.panel("GET", "/healthz").status, 200)

    def test_rate_limits_are_read_at_start(self):
        self.start({"account/rateLimits/read": LIMITS})
        usage = wait_for(lambda: self.usage().get("available") and self.usage())
        self.assertTrue(usage, "no successful read")
        self.assertNotEqual(usage["updated_at"], "0001-01-01T00:00:00Z")
        # The merged view prefixes ids with the node id and names with the host label.
        node = self.node_id()
        self.assertEqual([l["id"] for l in usage["limits"]], [node + ":a-first", node + ":codex"])
        codex = usage["limits"][1]
        self.assertEqual(codex["name"], "LOCAL \u00b7 Codex")
        [local] = usage["sources"]
        self.assertEqual((local["source_id"], local["host_label"]), (node, "LOCAL"))
        self.assertEqual([l["id"] for l in local["limits"]], ["a-first", "codex"])
        self.assertEqual(local["limits"][1]["name"], "Codex")
        self.assertEqual(codex["primary"], {"usedPercent": 42.5, "windowDurationMins": 300, "resetsAt": 1772355907})
        self.assertEqual(codex["secondary"], {"usedPercent": None, "windowDurationMins": 10080, "resetsAt": None})
        self.assertNotIn("primary", usage["limits"][0])
        init = [p for m, p in self.server.requests if m == "initialize"]
        self.assertIn({"clientInfo": {"name": "deskvigil", "title": "DeskVigil", "version": "1"}}, init)

    def test_runtime_waits_and_context_reach_the_sessions(self):
        waiting = {"thread": {"id": "thread-1", "status": {"type": "active", "activeFlags": ["waitingOnApproval"]},
                              "turns": []}}
        self.start({"thread/loaded/list": {"data": ["thread-1"]},
                    "thread/resume": waiting, "thread/read": waiting})
        r = self.daemon.hook("POST", "/v1/events", {"provider": "codex", "session_id": "thread-1", "event": "working",
                                                    "source_hook": "UserPromptSubmit", "turn_id": "turn-1"})
        self.assertEqual(r.status, 202, r)
        s = wait_for(lambda: (self.session("thread-1") or {}).get("state") == "permission_required"
                     and self.session("thread-1"), timeout=10)
        self.assertTrue(s, self.session("thread-1"))
        self.assertEqual(s["last_source_hook"], "thread/status/changed")

        # A hook of the same turn cannot end a wait the runtime reported.
        self.daemon.hook("POST", "/v1/events", {"provider": "codex", "session_id": "thread-1", "event": "working",
                                                "source_hook": "PostToolUse", "turn_id": "turn-1"})
        self.assertEqual(self.session("thread-1")["state"], "permission_required")

        self.server.notify("thread/tokenUsage/updated", {"threadId": "thread-1", "tokenUsage": {
            "last": {"totalTokens": 50000}, "modelContextWindow": 200000}})
        usage = wait_for(lambda: (self.session("thread-1") or {}).get("context_usage"))
        self.assertEqual(usage["used_percent"], 25)
        self.assertEqual(usage["window_tokens"], 200000)

        # The app-server goes away: the runtime state and context figures are dropped.
        self.server.stop()
        cleared = wait_for(lambda: "context_usage" not in self.session("thread-1") and self.session("thread-1"))
        self.assertTrue(cleared, self.session("thread-1"))
        self.daemon.hook("POST", "/v1/events", {"provider": "codex", "session_id": "thread-1", "event": "working",
                                                "source_hook": "PostToolUse", "turn_id": "turn-1"})
        self.assertEqual(self.session("thread-1")["state"], "working")

        # It comes back: within the 10-second retry the daemon links up again.
        self.server = AppServer(self.codex_home, {"thread/loaded/list": {"data": []}}).start()
        self.assertTrue(wait_for(lambda: self.server.connections >= 1, timeout=15), "no reconnect")

    def test_shutdown_is_prompt_with_a_silent_app_server(self):
        class Silent(AppServer):
            def _serve(self, conn):  # accepts and never answers the handshake
                time.sleep(30)
        self.server = Silent(self.codex_home).start()
        self.daemon = Daemon(env={"CODEX_HOME": self.codex_home}).start()
        code, took = self.daemon.stop()
        self.assertEqual(code, 0)
        self.assertLess(took, 3.0 * SLACK)


if __name__ == "__main__":
    unittest.main()
