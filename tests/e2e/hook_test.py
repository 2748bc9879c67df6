"""The hook and statusline commands as the agents run them: payloads on standard
input, events reaching a running daemon, and the clear messages (always exit 0)
when the daemon is away or the endpoint is wrong."""
import http.server
import json
import os
import shutil
import socket
import socketserver
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import daemon
from daemon import LOOPBACK, SLACK, SharedDaemonTest, free_port, run_cli


def hook(provider, payload, endpoint=None, home=None, args=(), env=None):
    """Run `deskvigil hook --provider P` with the payload (dict or bytes) on stdin."""
    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    e = dict(env or {})
    if endpoint is not None:
        e["DESKVIGIL_ENDPOINT"] = endpoint
    argv = ["hook"] + (["--provider", provider] if provider is not None else []) + list(args)
    return run_cli(argv, home=home, env=e, stdin=data)


def statusline(data, endpoint=None, original=None, home=None, args=(), env=None):
    raw = data if isinstance(data, bytes) else json.dumps(data).encode()
    argv = ["statusline"] + list(args)
    if original is not None:
        argv += ["--original", original]
    if endpoint is not None:
        argv += ["--endpoint", endpoint]
    return run_cli(argv, home=home, env=env, stdin=raw)


class Silent(socket.socket):
    """A loopback listener that accepts connections into its backlog and never answers."""


def silent_listener(test):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((LOOPBACK, 0))
    s.listen(16)
    test.addCleanup(s.close)
    return s.getsockname()[1]


class Recorder:
    """A tiny independent HTTP server that records what the commands send."""

    def __init__(self, status=202, unix_path=None):
        self.requests = []
        rec = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                rec.requests.append({"path": self.path, "headers": dict(self.headers), "body": body,
                                     "method": self.command})
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        if unix_path:
            class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
                daemon_threads = True

                def get_request(self):
                    conn, _ = self.socket.accept()
                    return conn, ("local", 0)
            self.server = Server(unix_path, Handler)
        else:
            class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
                daemon_threads = True
            self.server = Server((LOOPBACK, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    @property
    def url(self):
        return "http://%s:%d" % (LOOPBACK, self.server.server_address[1])

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def claude(event, session_id, **extra):
    p = {"session_id": session_id, "transcript_path": "/tmp/t.jsonl", "cwd": "/work/proj",
         "hook_event_name": event}
    p.update(extra)
    return p


class WithDaemon(SharedDaemonTest):
    def state(self, provider, session_id):
        s = self.d.session(self.cookie, provider, session_id)
        return s and s["state"]


FAKE_AGENT = r"""
import json, os, subprocess, sys
# Runs the hook for each line it reads ({"endpoint": ..., "payload": ...}), as the
# agent does for its events.
for line in sys.stdin:
    step = json.loads(line)
    r = subprocess.run([os.environ["DESKVIGIL_BIN"], "hook", "--provider", "claude"],
                       input=json.dumps(step["payload"]).encode(), capture_output=True,
                       env=dict(os.environ, DESKVIGIL_ENDPOINT=step["endpoint"]))
    print(r.returncode, r.stderr.decode().strip(), flush=True)
"""


class AgentAcrossARestart(unittest.TestCase):
    """The daemon is restarted while an agent runs, so it never sees the agent's start.
    The next hook names the agent process all the same, and when the agent dies
    without its end hook the session still ends."""

    def setUp(self):
        self.d = daemon.Daemon()
        self.addCleanup(self.d.close)
        self.bin_dir = tempfile.mkdtemp(prefix="deskvigil-agent-")
        self.addCleanup(shutil.rmtree, self.bin_dir, True)
        # An interpreter under the agent's name: the hook's process walk knows it by that.
        os.symlink(os.path.realpath(sys.executable), os.path.join(self.bin_dir, "claude"))

    def test_a_session_whose_start_was_missed_ends_with_its_process(self):
        self.d.start()
        env = dict(os.environ, DESKVIGIL_BIN=daemon.BIN)
        agent = subprocess.Popen([os.path.join(self.bin_dir, "claude"), "-c", FAKE_AGENT], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(agent.stdout.close)
        self.addCleanup(agent.stdin.close)
        self.addCleanup(agent.wait, 10)
        self.addCleanup(agent.kill)

        def run_hook(payload):
            # The daemon's address as it is now: a restart may have had to pick new ports.
            agent.stdin.write((json.dumps({"endpoint": self.d.hook_url, "payload": payload}) + "\n").encode())
            agent.stdin.flush()
            self.assertEqual(agent.stdout.readline().decode(), "0 \n")

        sid = "c1a0de00-0000-4000-8000-00000000beef"
        run_hook(claude("SessionStart", sid, source="startup"))
        self.assertEqual(self.d.stop()[0], 0)
        self.d.start()  # same home and ports; the sessions are gone
        cookie = self.d.setup_password()
        run_hook(claude("UserPromptSubmit", sid, prompt="go on"))
        s = self.d.session(cookie, "claude", sid)
        self.assertEqual(s["state"], "working")
        self.assertEqual(s.get("process_pid"), agent.pid, "the hook named the agent's process")

        agent.kill()
        agent.wait(10)
        # The expiry pass (every 5 seconds) finds the process gone.
        ended = daemon.wait_for(lambda: (self.d.session(cookie, "claude", sid) or {}).get("state") == "ended",
                                timeout=15)
        self.assertTrue(ended, self.d.session(cookie, "claude", sid))
        self.assertEqual(self.d.session(cookie, "claude", sid)["last_message"], "Agent process exited")


class HookReachesDaemon(WithDaemon):
    def test_a_full_claude_turn(self):
        sid = "c1a0de00-0000-4000-8000-000000000001"
        tool = {"tool_name": "Bash", "tool_input": {"command": "ls -la"}, "tool_use_id": "toolu_01"}
        steps = [
            (claude("SessionStart", sid, source="startup", model="claude-opus"), "ready"),
            (claude("UserPromptSubmit", sid, prompt="list the files"), "working"),
            (claude("PreToolUse", sid, **tool), "working"),
            (claude("PermissionRequest", sid, **{k: v for k, v in tool.items() if k != "tool_use_id"}),
             "permission_required"),
            (claude("PostToolUse", sid, tool_response={"ok": True}, **tool), "working"),
            (claude("Stop", sid, stop_hook_active=False), "task_success"),
        ]
        for payload, want in steps:
            with self.subTest(hook=payload["hook_event_name"]):
                r, took = hook("claude", payload, endpoint=self.d.hook_url)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.state("claude", sid), want)
        s = self.d.session(self.cookie, "claude", sid)
        self.assertEqual(s["cwd"], "/work/proj")
        self.assertEqual(s["model"], "claude-opus")
        self.assertEqual(s["last_event"], "completed")
        self.assertEqual(s["last_source_hook"], "Stop")
        self.assertEqual(s["last_task"]["status"], "completed")
        self.assertEqual(s["host_label"], "LOCAL")
        self.assertRegex(s["session_short_name"], r"^S[1-9][0-9]*$")

    def test_codex_turn_and_end(self):
        sid = "019a0000-c0de-7000-8000-000000000002"
        steps = [
            ({"session_id": sid, "hook_event_name": "SessionStart", "cwd": "/work/cx", "model": "gpt-5",
              "source": "startup"}, "ready"),
            ({"session_id": sid, "hook_event_name": "UserPromptSubmit", "turn_id": "t-1", "cwd": "/work/cx"},
             "working"),
            ({"session_id": sid, "hook_event_name": "PermissionRequest", "turn_id": "t-1",
              "tool_name": "shell", "tool_input": {"cmd": "rm x"}}, "permission_required"),
            ({"session_id": sid, "hook_event_name": "Stop", "turn_id": "t-1"}, "task_success"),
            ({"session_id": sid, "hook_event_name": "Interrupt", "turn_id": "t-1"}, "task_canceled"),
            ({"session_id": sid, "hook_event_name": "SessionEnd", "reason": "exit"}, "ended"),
        ]
        for payload, want in steps:
            with self.subTest(hook=payload["hook_event_name"]):
                r, _ = hook("codex", payload, endpoint=self.d.hook_url)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(self.state("codex", sid), want)
        s = self.d.session(self.cookie, "codex", sid)
        self.assertEqual(s["last_message"], "exit")
        self.assertEqual(s["last_task"]["status"], "cancelled")

    def test_provider_option_spellings_and_case(self):
        for i, args in enumerate((["--provider", "claude"], ["-provider", "claude"], ["--provider=Claude"],
                                  ["-provider=CLAUDE"])):
            with self.subTest(args=args):
                sid = "spelling-%d" % i
                r, _ = run_cli(["hook", *args, "--endpoint", self.d.hook_url],
                               stdin=json.dumps(claude("SessionStart", sid)).encode())
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(self.state("claude", sid), "ready")

    def test_endpoint_from_environment_option_and_configuration(self):
        # --endpoint wins over the environment
        r, _ = hook("claude", claude("SessionStart", "ep-option"), endpoint="http://127.0.0.1:1/v1/events",
                    args=["--endpoint", self.d.hook_url])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.state("claude", "ep-option"), "ready")
        # without either, hook_listen of ~/.deskvigil/config.json is used
        home = tempfile.mkdtemp(prefix="deskvigil-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, ".deskvigil"), mode=0o700)
        path = os.path.join(home, ".deskvigil", "config.json")
        with open(path, "w") as f:
            json.dump({"schema": 1, "hook_listen": "%s:%d" % (LOOPBACK, self.d.hook_port)}, f)
        os.chmod(path, 0o600)
        r, _ = hook("claude", claude("SessionStart", "ep-config"), home=home)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.state("claude", "ep-config"), "ready")

    def test_permission_notification_and_dropped_notifications(self):
        sid = "notify-1"
        hook("claude", claude("SessionStart", sid), endpoint=self.d.hook_url)
        r, _ = hook("claude", claude("Notification", sid, notification_type="idle_prompt", message="waiting"),
                    endpoint=self.d.hook_url)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.state("claude", sid), "ready")
        r, _ = hook("claude", claude("Notification", sid, notification_type="permission_prompt",
                                     message="Claude needs your permission"), endpoint=self.d.hook_url)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        s = self.d.session(self.cookie, "claude", sid)
        self.assertEqual(s["state"], "permission_required")
        self.assertEqual(s["last_message"], "Claude needs your permission")

    def test_daemon_error_answer_is_reported(self):
        r, _ = hook("claude", claude("SessionStart", "x"), endpoint="http://%s:%d/elsewhere" % (LOOPBACK, self.d.hook_port))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"deskvigil hook: daemon returned HTTP 404\n")


class HookWire(unittest.TestCase):
    """What exactly the hook sends, seen by an independent recorder."""

    def test_event_body_and_headers(self):
        rec = Recorder()
        self.addCleanup(rec.close)
        payload = claude("StopFailure", "wire-1", error="rate_limit", error_details="429 from upstream",
                         extra_key={"nested": [1, 2]})
        r, _ = hook("claude", payload, endpoint=rec.url + "/v1/events")
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
        self.assertEqual(len(rec.requests), 1)
        req = rec.requests[0]
        self.assertEqual((req["method"], req["path"]), ("POST", "/v1/events"))
        self.assertEqual(req["headers"].get("Content-Type"), "application/json")
        ev = json.loads(req["body"])
        self.assertEqual(ev["provider"], "claude")
        self.assertEqual(ev["session_id"], "wire-1")
        self.assertEqual(ev["event"], "failed")
        self.assertEqual(ev["message"], "429 from upstream")
        self.assertEqual(ev["source_hook"], "StopFailure")
        self.assertEqual(ev["cwd"], "/work/proj")
        self.assertEqual(ev["payload"], payload, "the raw payload is passed on with every key")
        self.assertEqual(ev["timestamp"], "0001-01-01T00:00:00Z", "the daemon stamps the event")

    def test_unmapped_payloads_send_nothing(self):
        rec = Recorder()
        self.addCleanup(rec.close)
        cases = [("claude", claude("Notification", "n", notification_type="idle_prompt")),
                 ("claude", claude("Interrupt", "n")),
                 ("claude", claude("sessionstart", "n")),
                 ("codex", {"session_id": "n", "hook_event_name": "StopFailure", "error": "x"}),
                 ("codex", {"session_id": "n", "hook_event_name": "Notification",
                            "notification_type": "permission_prompt"})]
        for provider, payload in cases:
            with self.subTest(provider=provider, hook=payload["hook_event_name"]):
                r, _ = hook(provider, payload, endpoint=rec.url + "/v1/events")
                self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
        self.assertEqual(rec.requests, [])

    def test_unix_socket_endpoint(self):
        folder = tempfile.mkdtemp(prefix="dv-sock-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "hook.sock")
        rec = Recorder(unix_path=path)
        self.addCleanup(rec.close)
        r, _ = hook("codex", {"session_id": "u1", "hook_event_name": "Stop"}, endpoint="unix://" + path)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(len(rec.requests), 1)
        req = rec.requests[0]
        self.assertEqual(req["path"], "/v1/events")
        self.assertEqual(req["headers"].get("Host"), "deskvigil")
        self.assertEqual(json.loads(req["body"])["event"], "completed")


class HookErrors(unittest.TestCase):
    def test_daemon_stopped(self):
        port = free_port()
        r, took = hook("claude", claude("SessionStart", "down"), endpoint="http://%s:%d/v1/events" % (LOOPBACK, port))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith(b"deskvigil hook: daemon unavailable: "), r.stderr)
        self.assertTrue(r.stderr.endswith(b"\n"))
        self.assertEqual(r.stderr.count(b"\n"), 1)
        self.assertEqual(r.stdout, b"")
        self.assertLess(took, 2.0 * SLACK)

    def test_missing_unix_socket(self):
        folder = tempfile.mkdtemp(prefix="dv-sock-")
        self.addCleanup(shutil.rmtree, folder, True)
        r, took = hook("claude", claude("SessionStart", "down"), endpoint="unix://" + os.path.join(folder, "none.sock"))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith(b"deskvigil hook: daemon unavailable: "), r.stderr)
        self.assertLess(took, 2.0 * SLACK)

    def test_unresponsive_daemon_costs_about_one_second(self):
        port = silent_listener(self)
        r, took = hook("claude", claude("SessionStart", "slow"), endpoint="http://%s:%d/v1/events" % (LOOPBACK, port))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith(b"deskvigil hook: daemon unavailable: "), r.stderr)
        self.assertGreater(took, 0.8)
        self.assertLess(took, 3.0 * SLACK)

    def test_error_messages(self):
        ok = claude("SessionStart", "e1")
        cases = [
            ("empty stdin", "claude", b"", None, b"deskvigil hook: invalid hook JSON: "),
            ("truncated", "claude", b'{"session_id":', None, b"deskvigil hook: invalid hook JSON: "),
            ("no event name", "claude", {"session_id": "x"}, None,
             b"deskvigil hook: hook payload requires session_id and hook_event_name\n"),
            ("no session", "codex", {"hook_event_name": "Stop", "session_id": ""}, None,
             b"deskvigil hook: hook payload requires session_id and hook_event_name\n"),
            ("wrong type", "claude", {"session_id": 7, "hook_event_name": "Stop"}, None, b"deskvigil hook: "),
            ("unknown provider", "gemini", ok, None, b'deskvigil hook: unknown provider "gemini"\n'),
            ("relative unix path", "claude", ok, "unix:relative",
             b'deskvigil hook: invalid Unix socket endpoint "unix:relative"\n'),
            ("unix with host", "claude", ok, "unix://host/tmp/x.sock",
             b'deskvigil hook: invalid Unix socket endpoint "unix://host/tmp/x.sock"\n'),
            ("unix with query", "claude", ok, "unix:///tmp/x.sock?a=1",
             b'deskvigil hook: invalid Unix socket endpoint "unix:///tmp/x.sock?a=1"\n'),
            ("unix with fragment", "claude", ok, "unix:///tmp/x.sock#f",
             b'deskvigil hook: invalid Unix socket endpoint "unix:///tmp/x.sock#f"\n'),
            ("unparsable endpoint", "claude", ok, "http://[::1", b"deskvigil hook: invalid endpoint: "),
        ]
        for name, provider, payload, endpoint, want in cases:
            with self.subTest(name):
                r, took = hook(provider, payload,
                               endpoint=endpoint or "http://%s:%d/v1/events" % (LOOPBACK, free_port()))
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                if want.endswith(b"\n"):
                    self.assertEqual(r.stderr, want)
                else:
                    self.assertTrue(r.stderr.startswith(want), r.stderr)
                    self.assertNotIn(b"daemon unavailable", r.stderr)
                self.assertLess(took, 2.0 * SLACK)

    def test_payload_that_is_not_an_object(self):
        for raw in (b"[1,2]", b'"text"', b"42"):
            with self.subTest(payload=raw):
                r, _ = hook("claude", raw, endpoint="http://%s:%d/v1/events" % (LOOPBACK, free_port()))
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stderr.startswith(b"deskvigil hook: invalid hook JSON: "), r.stderr)

    def test_missing_provider_and_option_errors_still_exit_0(self):
        r, _ = hook(None, claude("SessionStart", "x"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"deskvigil hook: --provider is required\n")
        for args in (["hook", "--bogus"], ["statusline", "--bogus"], ["hook", "--provider"]):
            with self.subTest(args=args):
                r, _ = run_cli(args, stdin=b"{}")
                self.assertEqual(r.returncode, 0)
                self.assertNotEqual(r.stderr, b"")
                self.assertEqual(r.stdout, b"")


class StatusLine(WithDaemon):
    def new_session(self, sid):
        self.d.post_event({"provider": "claude", "session_id": sid, "event": "started"})

    def usage(self, sid):
        return self.d.session(self.cookie, "claude", sid).get("context_usage")

    def status_input(self, sid, **cw):
        window = {"used_percentage": 42.5, "total_input_tokens": 85000, "context_window_size": 200000}
        window.update(cw)
        return {"session_id": sid, "model": {"id": "claude-opus"}, "context_window": window,
                "workspace": {"current_dir": "/work/proj"}}

    def test_context_usage_is_forwarded_for_both_endpoint_forms(self):
        forms = [("hook URL", self.d.hook_url),
                 ("base URL", "http://%s:%d" % (LOOPBACK, self.d.hook_port))]
        for i, (name, endpoint) in enumerate(forms):
            with self.subTest(name):
                sid = "sl-form-%d" % i
                self.new_session(sid)
                began = time.time()
                r, _ = statusline(self.status_input(sid), endpoint=endpoint)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                u = self.usage(sid)
                self.assertIsNotNone(u)
                self.assertEqual(u["used_percent"], 42.5)
                self.assertEqual(u["used_tokens"], 85000)
                self.assertEqual(u["window_tokens"], 200000)
                self.assertRegex(u["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")

    def test_environment_endpoint_and_clearing_with_missing_figures(self):
        sid = "sl-clear"
        self.new_session(sid)
        env = {"DESKVIGIL_ENDPOINT": self.d.hook_url}
        r, _ = statusline(self.status_input(sid), env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertIsNotNone(self.usage(sid))
        cases = [("used_percentage null", {"used_percentage": None}),
                 ("used_percentage absent", None)]
        for name, cw in cases:
            with self.subTest(name):
                statusline(self.status_input(sid), env=env)
                self.assertIsNotNone(self.usage(sid))
                data = self.status_input(sid, **(cw or {}))
                if cw is None:
                    del data["context_window"]["used_percentage"]
                r, _ = statusline(data, env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                self.assertIsNone(self.usage(sid))

    def test_original_command_gets_stdin_and_its_stdout_passes_through(self):
        folder = tempfile.mkdtemp(prefix="dv-sl-")
        self.addCleanup(shutil.rmtree, folder, True)
        copy = os.path.join(folder, "stdin copy")
        sid = "sl-orig"
        self.new_session(sid)
        data = self.status_input(sid)
        data["workspace"]["current_dir"] = "/work/pr\u00f8ject \u2713"
        raw = json.dumps(data, indent=1, ensure_ascii=False).encode() + b"\n"
        original = "printf 'model: %%s\\n' \"opus 4\"; printf 'no newline \\342\\234\\223'; cat > '%s'" % copy
        r, _ = statusline(raw, original=original, endpoint=self.d.hook_url)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout, b"model: opus 4\nno newline \xe2\x9c\x93")
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), raw)
        self.assertEqual(self.usage(sid)["used_tokens"], 85000)

    def test_original_command_runs_when_input_is_not_json_or_daemon_is_away(self):
        cases = [("not json", b"not json at all", "http://%s:%d/v1/events" % (LOOPBACK, free_port())),
                 ("daemon away", json.dumps(self.status_input("away")).encode(),
                  "http://%s:%d/v1/events" % (LOOPBACK, free_port())),
                 ("empty input", b"", self.d.hook_url)]
        for name, raw, endpoint in cases:
            with self.subTest(name):
                r, took = statusline(raw, original="echo ok; wc -c", endpoint=endpoint)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.stdout.split(), [b"ok", str(len(raw)).encode()])
                self.assertLess(took, 2.0 * SLACK)

    def test_unresponsive_daemon_costs_at_most_300_ms(self):
        port = silent_listener(self)
        r, took = statusline(self.status_input("slow"), original="echo shown",
                             endpoint="http://%s:%d/v1/events" % (LOOPBACK, port))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"shown\n", b""))
        self.assertLess(took, 1.5 * SLACK)

    def test_failing_original_command_is_reported_and_exit_is_0(self):
        r, _ = statusline(self.status_input("fail"), original="echo partial; exit 3",
                          endpoint=self.d.hook_url)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"partial\n")
        self.assertTrue(r.stderr.startswith(b"deskvigil statusline: "), r.stderr)
        self.assertIn(b"exit status 3", r.stderr)


if __name__ == "__main__":
    unittest.main()
