"""Panel password and login from localhost: setup, login, logout, password change,
the shared attempt bucket and the session cookie."""
import json
import os
import re
import stat
import time
import unittest

from daemon import SANITIZED, ApiAssertions, COOKIE, Daemon, PASSWORD

HEX64 = re.compile(r"^[0-9a-f]{64}$")


def cookie_attributes(raw):
    """Split a Set-Cookie header into (name, value, {attribute lower-case: value})."""
    parts = [p.strip() for p in raw.split(";")]
    name, value = parts[0].split("=", 1)
    attrs = {}
    for p in parts[1:]:
        k, _, v = p.partition("=")
        attrs[k.lower()] = v
    return name, value, attrs


class DaemonTest(ApiAssertions, unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.close)
        self.d.start()

    def authenticated(self, cookie):
        return self.d.panel("GET", "/v1/auth", cookie=cookie).json()["authenticated"]

    def can_read(self, cookie):
        return self.d.panel("GET", "/v1/sessions", cookie=cookie).status == 200


class Setup(DaemonTest):
    def test_fresh_node_and_first_password(self):
        r = self.d.panel("GET", "/v1/auth")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"password_set": False, "authenticated": False, "can_setup": True})
        # until a password exists the API is closed, also from localhost
        self.assertError(self.d.panel("GET", "/v1/sessions"), 401, "login required")

        r = self.d.auth("setup", {"password": PASSWORD})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"authenticated": True})
        self.assertEqual(len(r.headers.get_all("Set-Cookie")), 1)
        name, value, attrs = cookie_attributes(r.cookie())
        self.assertEqual(name, COOKIE)
        self.assertRegex(value, HEX64)
        self.assertEqual(attrs.get("path"), "/")
        self.assertEqual(attrs.get("max-age"), "86400")
        self.assertIn("httponly", attrs)
        self.assertEqual(attrs.get("samesite"), "Strict")
        self.assertNotIn("secure", attrs, "plain HTTP gets no Secure attribute")

        self.assertEqual(self.d.panel("GET", "/v1/auth", cookie=value).json(),
                         {"password_set": True, "authenticated": True, "can_setup": True})
        self.assertTrue(self.can_read(value))

        # the salted hash is stored privately next to the configuration
        path = os.path.join(self.d.config_dir, "web-access.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            stored = json.load(f)
        self.assertRegex(stored["salt"], HEX64)
        self.assertRegex(stored["hash"], HEX64)
        self.assertNotIn(PASSWORD, json.dumps(stored))

        self.assertError(self.d.auth("setup", {"password": "another password"}), 409, "password already set")
        self.assertTrue(self.can_read(value))
        self.assertIn("panel password configured", self.d.log())

    def test_password_length_counts_characters(self):
        cases = [("7 characters", "abcdefg", 400), ("65 characters", "x" * 65, 400),
                 ("empty", "", 400), ("missing", None, 400)]
        for name, password, status in cases:
            with self.subTest(name):
                body = {} if password is None else {"password": password}
                self.assertError(self.d.auth("setup", body), status, "password must contain 8 to 64 characters")
        self.assertFalse(os.path.exists(os.path.join(self.d.config_dir, "web-access.json")))
        # 8 characters of a non-Latin script are 24 bytes and accepted
        r = self.d.auth("setup", {"password": "\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), {"authenticated": True})

    def test_64_non_latin_characters_are_accepted(self):
        r = self.d.auth("setup", {"password": "\u00e9" * 64})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.d.auth("login", {"password": "\u00e9" * 64}).status, 200)

    def test_setup_refusals(self):
        port = self.d.panel_port
        cases = [
            ("no Origin", {}, 403, "same-origin request required"),
            ("Origin names localhost", {"Origin": "http://localhost:%d" % port}, 403, "same-origin request required"),
            ("Origin with a path", {"Origin": "http://127.0.0.1:%d/" % port}, 403, "same-origin request required"),
            ("https Origin over http", {"Origin": "https://127.0.0.1:%d" % port}, 403, "same-origin request required"),
            ("Origin with user", {"Origin": "http://u@127.0.0.1:%d" % port}, 403, "same-origin request required"),
            ("foreign Host", {"Host": "deskvigil.example:%d" % port, "Origin": "http://deskvigil.example:%d" % port},
             403, "set the first password from localhost"),
            ("loopback name other than localhost",
             {"Host": "ip6-localhost:%d" % port, "Origin": "http://ip6-localhost:%d" % port},
             403, "set the first password from localhost"),
        ]
        for name, headers, status, message in cases:
            with self.subTest(name):
                hdrs = {"Content-Type": "application/json"}
                hdrs.update(headers)
                r = self.d.panel("POST", "/v1/auth/setup", body=json.dumps({"password": PASSWORD}), headers=hdrs)
                self.assertError(r, status, message)
        # a foreign Host cannot set up
        r = self.d.panel("GET", "/v1/auth", headers={"Host": "deskvigil.example:%d" % port})
        self.assertEqual(r.json(), {"password_set": False, "authenticated": False, "can_setup": False})
        # other loopback spellings are local
        for host in ("localhost:%d" % port, "[::1]:%d" % port, "127.0.0.2:%d" % port):
            with self.subTest(host=host):
                r = self.d.panel("GET", "/v1/auth", headers={"Host": host})
                self.assertTrue(r.json()["can_setup"])
        self.assertEqual(self.d.panel("GET", "/v1/auth").json()["password_set"], False)

    def test_setup_from_localhost_name_with_its_own_origin(self):
        port = self.d.panel_port
        r = self.d.panel("POST", "/v1/auth/setup", body=json.dumps({"password": PASSWORD}),
                         headers={"Content-Type": "application/json", "Host": "localhost:%d" % port,
                                  "Origin": "http://LOCALHOST:%d" % port})
        self.assertEqual(r.status, 200, r)

    def test_body_rules(self):
        cases = [
            ("null", "null", {"Content-Type": "application/json"}, 400, "JSON object required"),
            ("unknown key", '{"password":"abcdefghij","remember":true}', {"Content-Type": "application/json"},
             400, "invalid JSON"),
            ("wrong type", '{"password":12345678}', {"Content-Type": "application/json"}, 400, "invalid JSON"),
            ("wrong content type", '{"password":"abcdefghij"}', {"Content-Type": "text/plain"},
             400, "application/json required"),
            ("no content type", '{"password":"abcdefghij"}', {}, 400, "application/json required"),
            ("two values", '{"password":"abcdefghij"}{}', {"Content-Type": "application/json"},
             400, "exactly one JSON value required"),
            ("over 1024 bytes", json.dumps({"password": "p" * 1100}), {"Content-Type": "application/json"},
             400, "invalid JSON"),
            ("unknown action", "{}", {"Content-Type": "application/json"}, 404, "404 page not found"),
        ]
        for name, body, headers, status, message in cases:
            with self.subTest(name):
                action = "reset" if name == "unknown action" else "setup"
                hdrs = {"Origin": self.d.origin}
                hdrs.update(headers)
                r = self.d.panel("POST", "/v1/auth/" + action, body=body, headers=hdrs)
                self.assertError(r, status, message)
        self.assertFalse(self.d.panel("GET", "/v1/auth").json()["password_set"])
        # a charset parameter is fine
        r = self.d.panel("POST", "/v1/auth/setup", body=json.dumps({"password": PASSWORD}),
                         headers={"Origin": self.d.origin, "Content-Type": "application/json; charset=utf-8"})
        self.assertEqual(r.status, 200, r)


class LoginLogoutPassword(DaemonTest):
    def setUp(self):
        super().setUp()
        self.first = self.d.setup_password()

    def test_login_and_logout(self):
        self.assertError(self.d.auth("login", {"password": "wrong password"}), 401, "incorrect password")
        self.assertError(self.d.auth("login", {}), 401, "incorrect password")
        r = self.d.auth("login", {"password": PASSWORD})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"authenticated": True})
        second = r.cookie_value()
        self.assertRegex(second, HEX64)
        self.assertNotEqual(second, self.first)
        self.assertTrue(self.can_read(self.first))
        self.assertTrue(self.can_read(second))

        # logout needs a login, then a JSON body
        self.assertError(self.d.auth("logout", {}), 401, "login required")
        r = self.d.panel("POST", "/v1/auth/logout", cookie=second, origin=True)
        self.assertError(r, 400, "application/json required")
        self.assertTrue(self.can_read(second))
        r = self.d.panel("POST", "/v1/auth/logout", body="{}", cookie=second,
                         headers={"Content-Type": "application/json"})
        self.assertError(r, 403, "same-origin request required")
        self.assertTrue(self.can_read(second))

        r = self.d.auth("logout", {}, cookie=second)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"authenticated": False})
        name, value, attrs = cookie_attributes(r.cookie())
        self.assertEqual((name, value), (COOKIE, ""))
        self.assertLessEqual(int(attrs["max-age"]), 0, "the browser must drop the cookie at once")
        self.assertEqual(attrs.get("path"), "/")
        self.assertIn("httponly", attrs)
        self.assertEqual(attrs.get("samesite"), "Strict")
        self.assertFalse(self.can_read(second))
        self.assertFalse(self.authenticated(second))
        self.assertTrue(self.can_read(self.first), "other sessions stay")

    def test_cookie_values_that_are_not_sessions(self):
        cases = [("63 characters", self.first[:63]), ("65 characters", self.first + "0"),
                 ("unknown token", "0" * 64), ("upper case", self.first.upper())]
        for name, value in cases:
            with self.subTest(name):
                self.assertError(self.d.panel("GET", "/v1/sessions", cookie=value), 401, "login required")
                self.assertFalse(self.authenticated(value))
        self.assertTrue(self.can_read(self.first))

    def test_password_change(self):
        other = self.d.login()
        cases = [
            ("wrong current", {"current_password": "not it", "password": "new password 1"}, 401, "incorrect password"),
            ("too short", {"current_password": PASSWORD, "password": "short"}, 400,
             "password must contain 8 to 64 characters"),
        ]
        for name, body, status, message in cases:
            with self.subTest(name):
                self.assertError(self.d.auth("password", body, cookie=self.first), status, message)
        self.assertError(self.d.auth("password", {"current_password": PASSWORD, "password": "new password 1"}),
                         401, "login required")
        self.assertTrue(self.can_read(other))

        r = self.d.auth("password", {"current_password": PASSWORD, "password": "new password 1"}, cookie=self.first)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), {"authenticated": True})
        _, changed, attrs = cookie_attributes(r.cookie())
        self.assertRegex(changed, HEX64)
        self.assertEqual(attrs.get("max-age"), "86400")
        self.assertTrue(self.can_read(changed))
        self.assertFalse(self.can_read(self.first))
        self.assertFalse(self.can_read(other))
        self.assertError(self.d.auth("login", {"password": PASSWORD}), 401, "incorrect password")
        time.sleep(3.2)  # that was the fifth attempt; wait for the bucket to give one back
        self.assertEqual(self.d.auth("login", {"password": "new password 1"}).status, 200)

    def test_password_survives_a_daemon_restart_but_sessions_do_not(self):
        code, _ = self.d.stop()
        self.assertEqual(code, 0)
        again = Daemon(home=self.d.home)
        self.addCleanup(again.close)
        again.start()
        self.assertEqual(again.panel("GET", "/v1/auth").json()["password_set"], True)
        self.assertEqual(again.panel("GET", "/v1/sessions", cookie=self.first).status, 401)
        self.assertEqual(again.auth("login", {"password": PASSWORD}).status, 200)


# The bucket refills while each password derivation runs, so how many attempts
# fail depends on the build's speed.
@unittest.skipIf(SANITIZED, "timing depends on the build's speed")
class AttemptBucket(DaemonTest):
    def test_five_attempts_then_429_and_refill(self):
        # before any password exists every login is wrong and uses a token
        for i in range(5):
            with self.subTest(attempt=i + 1):
                self.assertError(self.d.auth("login", {"password": "guess %d" % i}), 401, "incorrect password")
        r = self.d.auth("login", {"password": "guess 6"})
        self.assertError(r, 429, "too many login attempts; try again shortly")
        self.assertEqual(r.headers["Retry-After"], "3")
        # a password change without login is refused before the bucket is asked
        self.assertError(self.d.auth("password", {"current_password": "x", "password": "abcdefghij"}),
                         401, "login required")
        # one token comes back every 3 seconds
        time.sleep(3.2)
        self.assertError(self.d.auth("login", {"password": "guess 7"}), 401, "incorrect password")
        r = self.d.auth("login", {"password": "guess 8"})
        self.assertEqual(r.status, 429)
        self.assertEqual(r.headers["Retry-After"], "3")

    def test_setup_uses_no_token_and_password_change_does(self):
        for i in range(4):
            self.d.auth("login", {"password": "guess %d" % i})
        cookie = self.d.setup_password()  # the bucket does not limit setup
        r = self.d.auth("password", {"current_password": "wrong one", "password": "new password 1"}, cookie=cookie)
        self.assertError(r, 401, "incorrect password")
        r = self.d.auth("password", {"current_password": PASSWORD, "password": "new password 1"}, cookie=cookie)
        self.assertError(r, 429, "too many login attempts; try again shortly")
        self.assertEqual(r.headers["Retry-After"], "3")
        r = self.d.auth("login", {"password": PASSWORD})
        self.assertEqual(r.status, 429, "a correct password is refused too while the bucket is empty")


if __name__ == "__main__":
    unittest.main()
