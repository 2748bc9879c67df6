"""The daemon as a process: first start, options and their errors, exit statuses,
busy ports, node identity, shutdown on signals, and the private log file."""
import datetime
import json
import os
import re
import shutil
import signal
import socket
import stat
import tempfile
import time
import unittest

import daemon
from daemon import LOOPBACK, SLACK, Daemon, free_port, run_cli

HEX64 = re.compile(r"^[0-9a-f]{64}$")
LOG_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] \[(DEBUG|INFO|WARN|ERROR)\] (.*)$")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class TempHome(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="deskvigil-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def daemon(self, **kw):
        d = Daemon(home=self.home, **kw)
        self.addCleanup(d.close)
        return d


class FirstStart(TempHome):
    def test_first_start_creates_private_config_and_credentials(self):
        d = self.daemon().start()
        folder = os.path.join(self.home, ".deskvigil")
        config_path = os.path.join(folder, "config.json")
        server_path = os.path.join(folder, "server.json")
        self.assertEqual(mode(folder), 0o700)
        self.assertEqual(mode(config_path), 0o600)
        self.assertEqual(mode(server_path), 0o600)

        with open(config_path, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.endswith(b"\n"))
        self.assertIn(b'\n  "schema": 1,', raw, "two-space indentation")
        config = json.loads(raw)
        self.assertEqual(list(config), ["schema", "node_id", "name", "sources", "listen", "hook_listen",
                                        "remote_listen", "devices_enabled", "device_ports"])
        self.assertEqual(config["schema"], 1)
        self.assertEqual(config["sources"], [])
        self.assertEqual(config["device_ports"], [])
        self.assertIs(config["devices_enabled"], True)
        # the command-line addresses are applied in memory only
        self.assertEqual(config["listen"], "127.0.0.1:8765")
        self.assertEqual(config["hook_listen"], "127.0.0.1:8768")
        self.assertEqual(config["remote_listen"], "0.0.0.0:8766")

        with open(server_path) as f:
            server = json.load(f)
        self.assertRegex(server["server_id"], HEX64)
        self.assertRegex(server["token"], HEX64)
        self.assertEqual(config["node_id"], server["server_id"])

        # a second start reads both back unchanged
        d.stop()
        with open(server_path, "rb") as f:
            server_bytes = f.read()
        d2 = self.daemon().start()
        d2.stop()
        with open(config_path, "rb") as f:
            self.assertEqual(f.read(), raw)
        with open(server_path, "rb") as f:
            self.assertEqual(f.read(), server_bytes)

    def test_health_answers_version(self):
        d = self.daemon().start()
        for port in (d.panel_port,):
            r = daemon.request(port, "GET", "/healthz")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Content-Type"], "application/json")
            self.assertEqual(r.json(), {"status": "ok", "version": "0.7.3"})

    def test_daemon_runs_without_subcommand_and_with_option_spellings(self):
        forms = [
            lambda a: ["daemon", "-listen", a],
            lambda a: ["daemon", "--listen", a],
            lambda a: ["daemon", "-listen=" + a],
            lambda a: ["--listen=" + a],
            lambda a: ["--listen", a],
        ]
        for i, form in enumerate(forms):
            with self.subTest(form=form("ADDR")):
                d = Daemon(home=self.home, listen=False)
                self.addCleanup(d.close)
                d.panel_port, d.remote_port, d.hook_port = free_port(), free_port(), free_port()
                addr = "%s:%d" % (LOOPBACK, d.panel_port)
                args = form(addr)
                d.extra_args = ["-remote-listen", "%s:%d" % (LOOPBACK, d.remote_port),
                                "-hook-listen", "%s:%d" % (LOOPBACK, d.hook_port)]
                # build the command by hand so that the subcommand word can be left out
                d.command = lambda args=args, d=d: [daemon.BIN, *args, *d.extra_args]
                d.spawn()
                d.wait_healthy()
                code, _ = d.stop()
                self.assertEqual(code, 0)


class OptionEffects(TempHome):
    def test_config_option_places_the_configuration_folder(self):
        folder = os.path.join(self.home, "elsewhere")
        d = self.daemon(args=["-config", os.path.join(folder, "node.json")]).start()
        self.assertEqual(mode(os.path.join(folder, "node.json")), 0o600)
        self.assertEqual(mode(os.path.join(folder, "server.json")), 0o600)
        # Nothing of the configuration goes to the home's folder; the self-update
        # keeps its folder there whatever the configuration's place.
        base = os.path.join(self.home, ".deskvigil")
        self.assertEqual(os.listdir(base), ["updates"])
        self.assertEqual(os.listdir(os.path.join(base, "updates")), ["update.lock"])
        d.setup_password()
        self.assertTrue(os.path.exists(os.path.join(folder, "web-access.json")))
        self.assertEqual(d.stop()[0], 0)

    def test_session_timeout_option_makes_idle_work_stale(self):
        d = self.daemon(args=["-session-timeout", "1s"]).start()
        cookie = d.setup_password()
        d.post_event({"provider": "codex", "session_id": "idle-worker", "event": "working", "turn_id": "t1"})
        deadline = time.monotonic() + 10  # the timeout plus one 5-second expiry tick, with room
        state = None
        while time.monotonic() < deadline:
            state = d.session(cookie, "codex", "idle-worker")["state"]
            if state == "stale":
                break
            time.sleep(0.2)
        self.assertEqual(state, "stale")
        self.assertIn("to=stale reason=timeout", d.log())
        # the file keeps no trace of the option
        with open(os.path.join(self.home, ".deskvigil", "config.json")) as f:
            self.assertNotIn("session_timeout", json.load(f))

    def test_invalid_session_timeout_stops_with_status_1(self):
        for value, message in (("0s", "session timeout must be positive"),
                               ("-5m", "session timeout must be positive")):
            with self.subTest(value=value):
                d = self.daemon(args=["-session-timeout=" + value])
                d.spawn()
                self.assertEqual(d.wait_exit(timeout=10), 1)
                self.assertIn("DeskVigil daemon stopped", d.output())
                self.assertIn(message, d.output())


class OptionErrors(TempHome):
    def test_command_line_errors_exit_2(self):
        cases = [
            (["daemon", "stray"], "unexpected arguments; proxy mode was removed, use daemon"),
            (["daemon", "-listen", "127.0.0.1:1", "proxy"], "unexpected arguments; proxy mode was removed, use daemon"),
            (["daemon", "-log-level", "loud"], 'invalid log level "loud" (want debug, info, warn, or error)'),
            (["daemon", "--log-level=LOUD"], 'invalid log level "LOUD" (want debug, info, warn, or error)'),
            (["daemon", "-log-level", "a\"b"], 'invalid log level "a\\"b" (want debug, info, warn, or error)'),
            (["daemon", "-bogus"], "bogus"),
            (["--no-such-flag"], "no-such-flag"),
            (["daemon", "-listen"], "listen"),
            (["daemon", "-session-timeout", "soon"], "session-timeout"),
            (["daemon", "-devices-enabled=maybe"], "devices-enabled"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r, _ = run_cli(args, home=self.home)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        # none of these got as far as creating the configuration
        self.assertFalse(os.path.exists(os.path.join(self.home, ".deskvigil")))

    def test_parse_errors_print_the_option_list(self):
        r, _ = run_cli(["daemon", "-bogus"], home=self.home)
        self.assertEqual(r.returncode, 2)
        err = r.stderr.decode()
        for option in ("-config", "-listen", "-remote-listen", "-hook-listen", "-session-timeout",
                       "-log-level", "-device-ports", "-devices-enabled", "-background", "-log-file"):
            self.assertIn(option, err)

    def test_daemon_help_prints_the_option_list_and_exits_0(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                r, _ = run_cli(["daemon", flag], home=self.home)
                self.assertEqual(r.returncode, 0)
                text = (r.stdout + r.stderr).decode()
                self.assertIn("-log-file", text)
                self.assertIn("-hook-listen", text)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".deskvigil")))

    def test_unusable_log_file_exits_1(self):
        blocker = os.path.join(self.home, "plain-file")
        with open(blocker, "w") as f:
            f.write("x")
        r, _ = run_cli(["daemon", "-log-file", os.path.join(blocker, "daemon.log")], home=self.home)
        self.assertEqual(r.returncode, 1)
        self.assertNotEqual(r.stderr, b"")


class StartupFailures(TempHome):
    def busy(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((LOOPBACK, 0))
        s.listen(1)
        self.addCleanup(s.close)
        return s.getsockname()[1]

    def run_with_busy(self, which):
        d = self.daemon()
        d.panel_port, d.remote_port, d.hook_port = free_port(), free_port(), free_port()
        setattr(d, which + "_port", self.busy())
        d.spawn()
        code = d.wait_exit(timeout=10)
        return d, code

    def test_busy_panel_and_subscription_ports_stop_the_daemon_with_status_1(self):
        for which, message in (("remote", "listen for subscriptions: "), ("panel", "")):
            with self.subTest(listener=which):
                d, code = self.run_with_busy(which)
                self.assertEqual(code, 1, d.output())
                log = d.stdout()
                self.assertIn("[ERROR] DeskVigil daemon stopped error=", log)
                self.assertIn(message, log)

    def test_busy_hook_port_stops_the_daemon_with_status_1(self):
        d, code = self.run_with_busy("hook")
        self.assertEqual(code, 1, d.output())
        lines = [l for l in d.stdout().splitlines() if "DeskVigil daemon stopped" in l]
        self.assertEqual(len(lines), 1, d.output())
        self.assertRegex(lines[0], r'\[ERROR\] DeskVigil daemon stopped error="listen for local hooks: .+"$')

    def test_node_identity_must_match_the_access_credentials(self):
        d = self.daemon().start()
        d.stop()
        path = os.path.join(self.home, ".deskvigil", "config.json")
        with open(path) as f:
            config = json.load(f)
        config["node_id"] = "f" * 64 if config["node_id"] != "f" * 64 else "e" * 64
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        d2 = self.daemon()
        d2.spawn()
        self.assertEqual(d2.wait_exit(timeout=10), 1)
        self.assertIn("node identity differs from access credentials", d2.output())

    def test_invalid_configuration_stops_with_status_1(self):
        folder = os.path.join(self.home, ".deskvigil")
        os.makedirs(folder, mode=0o700)
        path = os.path.join(folder, "config.json")
        with open(path, "w") as f:
            f.write("{ not json")
        os.chmod(path, 0o600)
        d = self.daemon()
        d.spawn()
        self.assertEqual(d.wait_exit(timeout=10), 1)
        self.assertIn("DeskVigil daemon stopped", d.output())


class Shutdown(TempHome):
    def test_signals_stop_the_daemon_with_status_0_within_the_deadline(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                d = self.daemon().start()
                # leave one idle keep-alive connection open on each listener
                conns = []
                for port, path in ((d.panel_port, "/healthz"), (d.hook_port, "/v1/events")):
                    c = daemon.http.client.HTTPConnection(LOOPBACK, port, timeout=5)
                    daemon.request(port, "GET", path, conn=c)
                    conns.append(c)
                code, took = d.stop(sig)
                for c in conns:
                    c.close()
                self.assertEqual(code, 0, d.output())
                self.assertLess(took, 3.0 * SLACK, "shutdown must finish within its 2-second deadline")
                # the listeners are gone
                with self.assertRaises(OSError):
                    daemon.request(d.panel_port, "GET", "/healthz", timeout=1)
                with self.assertRaises(OSError):
                    daemon.request(d.hook_port, "GET", "/v1/events", timeout=1)


    def test_a_stop_under_load_ends_streams_and_exits_0(self):
        """A subscriber streaming, four clients posting hooks on keep-alive
        connections and two that connected and never sent a byte (a browser's
        preconnect): the stream ends cleanly, the posters' connections close after
        their answer, the silent ones at once, and the servers stop inside the
        deadline (status 0)."""
        import http.client
        import ssl
        import threading
        d = self.daemon().start()
        with open(os.path.join(d.config_dir, "server.json")) as f:
            token = json.load(f)["token"]
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = http.client.HTTPSConnection(LOOPBACK, d.remote_port, context=ctx, timeout=10)
        c.request("POST", "/v2/subscriptions/register",
                  body=json.dumps({"protocol": 2, "node_id": "f" * 64, "name": "load", "active": True,
                                   "generation": "1" * 64}),
                  headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = c.getresponse()
        self.assertEqual(r.status, 201)
        lease = json.loads(r.read())["lease"]
        stream = http.client.HTTPSConnection(LOOPBACK, d.remote_port, context=ctx, timeout=10)
        stream.request("GET", "/v2/subscriptions/stream", headers={"Authorization": "Bearer " + lease})
        events = stream.getresponse()
        self.assertEqual(events.status, 200)
        self.assertTrue(events.readline().startswith(b"id: "))

        stopping = threading.Event()
        posted = [0] * 4

        def post(i):
            conn = http.client.HTTPConnection(LOOPBACK, d.hook_port, timeout=10)
            body = json.dumps({"provider": "codex", "session_id": "load-%d" % i, "event": "working"})
            while not stopping.is_set():
                try:
                    conn.request("POST", "/v1/events", body=body, headers={"Content-Type": "application/json"})
                    conn.getresponse().read()
                    posted[i] += 1
                except (OSError, http.client.HTTPException):
                    return  # the daemon closed the connection or is gone

        posters = [threading.Thread(target=post, args=(i,)) for i in range(4)]
        for t in posters:
            t.start()
        self.assertTrue(daemon.wait_for(lambda: all(posted), timeout=5), posted)
        silent = [socket.create_connection((LOOPBACK, port), timeout=10) for port in (d.panel_port, d.remote_port)]
        # Listeners accept in order: once a later connection is answered, the silent ones are in.
        self.assertEqual(daemon.request(d.panel_port, "GET", "/healthz").status, 200)
        later = http.client.HTTPSConnection(LOOPBACK, d.remote_port, context=ctx, timeout=10)
        later.request("GET", "/v2/subscriptions/stream")
        self.assertEqual(later.getresponse().status, 401)
        later.close()
        code, took = d.stop()
        for s in silent:
            s.close()
        stopping.set()
        rest = events.read()  # the stream's end: a clean last chunk, no IncompleteRead
        for t in posters:
            t.join(5)
        stream.close()
        c.close()
        self.assertEqual(code, 0, d.output())
        self.assertNotIn("context deadline exceeded", d.output())
        self.assertLess(took, 5 * SLACK)
        self.assertIsInstance(rest, bytes)


class LogFile(TempHome):
    def test_log_file_format_mode_and_append(self):
        log_path = os.path.join(self.home, "logs", "deep", "daemon.log")
        os.makedirs(os.path.dirname(log_path))
        with open(log_path, "w") as f:
            f.write("earlier line\n")
        os.chmod(log_path, 0o644)
        d = self.daemon(log_file=log_path, env={"TZ": "XYZ-8"})  # POSIX TZ: 8 hours east of UTC
        d.start()
        code, _ = d.stop()
        self.assertEqual(code, 0)
        self.assertEqual(mode(log_path), 0o600)
        self.assertEqual(d.stdout(), "", "the log goes to the file instead of standard output")

        lines = d.log().splitlines()
        self.assertEqual(lines[0], "earlier line", "the file is appended to")
        # The start line; the Bluetooth collector's first pass may log before it.
        start = next((line for line in lines[1:] if "DeskVigil daemon starting" in line), lines[1])
        m = LOG_LINE.match(start)
        self.assertIsNotNone(m, start)
        self.assertEqual(m.group(2), "INFO")
        self.assertEqual(m.group(3), "DeskVigil daemon starting version=0.7.3 listen=127.0.0.1:%d "
                                     "remote_listen=127.0.0.1:%d sources=0" % (d.panel_port, d.remote_port))
        # written in the process's local time zone
        stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
        east8 = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=8))).replace(tzinfo=None)
        self.assertLess(abs((east8 - stamp).total_seconds()), 120)
        for line in lines[1:]:
            self.assertRegex(line, LOG_LINE)
        # the default level is info: no request log lines
        self.assertNotIn("[DEBUG]", d.log())

    def test_new_log_file_in_a_new_folder_is_private(self):
        log_path = os.path.join(self.home, "newdir", "daemon.log")
        d = self.daemon(log_file=log_path).start()
        self.assertEqual(mode(log_path), 0o600)
        d.stop()

    def test_debug_level_logs_requests_and_hook_events(self):
        log_path = os.path.join(self.home, "daemon.log")
        d = self.daemon(log_file=log_path, log_level="debug").start()
        d.post_event({"provider": "claude", "session_id": "log-test-0001", "event": "started",
                      "source_hook": "SessionStart", "cwd": "/tmp/with space",
                      "payload": {"hook_event_name": "SessionStart", "k": "a=b"}})
        d.panel("GET", "/v1/sessions")
        text = d.wait_for_log("path=/v1/sessions")
        lines = text.splitlines()
        for line in lines:
            self.assertRegex(line, LOG_LINE)
        self.assertIn("[DEBUG] HTTP request method=GET path=/healthz", text)
        self.assertIn("[DEBUG] HTTP request method=GET path=/v1/sessions", text, "rejected requests are logged too")
        self.assertIn('[INFO] session created session_id=est-0001 provider=claude cwd="/tmp/with space"', text)
        self.assertIn('[INFO] session state changed session_id=est-0001 provider=claude cwd="/tmp/with space" '
                      'from=initializing to=ready', text)
        hook = [l for l in lines if "] [DEBUG] hook received " in l]
        self.assertEqual(len(hook), 1, text)
        self.assertTrue(hook[0].endswith(
            ' hook received provider=claude hook=SessionStart session_id=log-test-0001 event=started '
            'payload="{\\"hook_event_name\\":\\"SessionStart\\",\\"k\\":\\"a=b\\"}"'), hook[0])
        d.stop()


if __name__ == "__main__":
    unittest.main()
