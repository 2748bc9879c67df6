"""JSON nested far deeper than any real peer goes, sent to every reader of JSON the
running program has: the HTTP routes of all three listeners, the hook and status-line
commands' standard input and the configuration file. Each refuses it with its usual
answer; the daemon stays up."""
import http.client
import json
import os
import ssl
import unittest

from daemon import Daemon, SharedDaemonTest, post_large, run_cli

LEVELS = 100000


def deep(levels=LEVELS, objects=False):
    if objects:
        return '{"a":' * levels + "1" + "}" * levels
    return "[" * levels + "]" * levels


def event(payload):
    return '{"provider":"claude","session_id":"deep","event":"working","payload":%s}' % payload


class DeepJSON(SharedDaemonTest):
    def assertAlive(self):
        self.assertIsNone(self.d.proc.poll(), "the daemon died:\n" + self.d.output())
        self.assertEqual(self.d.panel("GET", "/healthz").status, 200)

    def test_hook_listener_routes(self):
        bom = "\ufeff"  # the parser skips a byte-order mark; the bound must not
        for objects in (False, True):
            for path, body in (("/v1/events", event(deep(objects=objects))),
                               ("/v1/events", bom + event(deep(objects=objects))),
                               ("/v1/context-usage", deep(objects=objects)),
                               ("/v1/context-usage", deep(513, objects=False))):  # within its 4 KiB
                with self.subTest(path=path, objects=objects, size=len(body)):
                    r = post_large(self.d.hook_port, path, body, headers={"Content-Type": "application/json"})
                    self.assertEqual((r.status, r.text), (400, "invalid JSON\n"))
                    self.assertAlive()
        # Just inside the bound the event is taken as usual.
        r = self.d.hook("POST", "/v1/events", body=event(deep(500, objects=True)))
        self.assertEqual(r.status, 202, r)

    # Most panel routes take at most 1 KiB, which cannot nest past the bound
    # anyway; the sources routes take 1 MiB.
    def test_panel_routes(self):
        source = self.d.panel("POST", "/v1/sources", cookie=self.cookie, origin=True,
                              body={"name": "deep", "url": "https://127.0.0.1:9", "enabled": False,
                                    "token": "c" * 64, "fingerprint": "ab" * 32})
        self.assertEqual(source.status, 201, source)
        [source_id] = [s["id"] for s in source.json()["config"]["sources"] if s["name"] == "DEEP"]
        routes = [("POST", "/v1/events"), ("POST", "/v1/context-usage"), ("POST", "/v1/auth/login"),
                  ("POST", "/v1/auth/password"), ("PATCH", "/v1/settings"), ("POST", "/v1/sources"),
                  ("PATCH", "/v1/sources/" + source_id), ("DELETE", "/v1/sessions"),
                  ("POST", "/v1/sessions/clear-ended"), ("PATCH", "/v1/web-access")]
        for method, path in routes:
            for objects in (False, True):
                with self.subTest(method=method, path=path, objects=objects):
                    body = event(deep(objects=objects)) if path == "/v1/events" else deep(objects=objects)
                    headers = {"Content-Type": "application/json", "Cookie": "deskvigil_panel=" + self.cookie}
                    # The panel's hook routes take no browser requests: no Origin there.
                    if path not in ("/v1/events", "/v1/context-usage"):
                        headers["Origin"] = self.d.origin
                    r = post_large(self.d.panel_port, path, body, headers=headers, method=method)
                    if path == "/v1/web-access":
                        # Started with -listen, the daemon refuses the change before reading it.
                        self.assertEqual(r.status, 409, r)
                    else:
                        self.assertEqual(r.status, 400, r)
                    self.assertAlive()

    def test_subscription_listener_routes(self):
        with open(os.path.join(self.d.config_dir, "server.json")) as f:
            token = json.load(f)["token"]
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

        def call(path, body, credential):
            c = http.client.HTTPSConnection("127.0.0.1", self.d.remote_port, context=ctx, timeout=10)
            c.request("POST", path, body=body,
                      headers={"Authorization": "Bearer " + credential, "Content-Type": "application/json"})
            r = c.getresponse()
            data = r.read()
            c.close()
            return r.status, data

        status, data = call("/v2/subscriptions/register", json.dumps(
            {"protocol": 2, "node_id": "d" * 64, "name": "deep", "active": True, "generation": "e" * 64}), token)
        self.assertEqual(status, 201, data)
        lease = json.loads(data)["lease"]
        for path, credential, answer in (("/v2/subscriptions/register", token, b"invalid registration\n"),
                                         ("/v2/subscriptions/report", lease, b"invalid report\n")):
            for objects in (False, True):
                with self.subTest(path=path, objects=objects):
                    status, data = call(path, '{"active":true,"generation":%s}' % deep(objects=objects), credential)
                    self.assertEqual((status, data), (400, answer))
                    self.assertAlive()

    def test_hook_and_statusline_input(self):
        for objects, bom in ((False, ""), (True, ""), (False, "\ufeff")):
            payload = bom + '{"session_id":"s","hook_event_name":"PreToolUse","tool_input":%s}' % deep(objects=objects)
            r, _ = run_cli(["hook", "--provider", "claude"], home=self.d.home, stdin=payload.encode(),
                           env={"DESKVIGIL_ENDPOINT": self.d.hook_url})
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stderr.decode(),
                             r"^deskvigil hook: invalid hook JSON: json: nesting deeper than 512 levels at byte \d+\n$")
            status = '{"session_id":"s","context_window":%s}' % deep(objects=objects)
            r, _ = run_cli(["statusline", "--original", "echo still shown"], home=self.d.home,
                           stdin=status.encode(), env={"DESKVIGIL_ENDPOINT": self.d.hook_url})
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"still shown\n", b""))
        self.assertAlive()


class DeepConfiguration(unittest.TestCase):
    def test_configuration_file_is_refused_at_start(self):
        d = Daemon()
        try:
            os.makedirs(d.config_dir, mode=0o700)
            path = os.path.join(d.config_dir, "config.json")
            with open(path, "w") as f:
                f.write('{"session_timeout":"5m","sources":%s}' % deep())
            os.chmod(path, 0o600)
            d.spawn()
            self.assertEqual(d.wait_exit(timeout=15), 1)
            self.assertIn("nesting deeper than 512 levels", d.output())
        finally:
            d.close()


if __name__ == "__main__":
    unittest.main()
