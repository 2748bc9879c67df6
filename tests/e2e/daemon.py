"""Shared helpers for the end-to-end tests: run the real daemon in a throw-away
home directory on free loopback ports, talk to it over HTTP, stop it, read its log.

Everything here uses the Python standard library only."""
import atexit
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BIN = os.path.abspath(os.environ.get("DESKVIGIL_BIN") or os.path.join(REPO, "build", "deskvigil"))

LOOPBACK = "127.0.0.1"
REQUEST_TIMEOUT = 10      # seconds for one HTTP exchange (password hashing takes ~0.3 s)
START_TIMEOUT = 15        # seconds until /healthz must answer
COOKIE = "deskvigil_panel"
PASSWORD = "correct horse battery"

PROTECTION_HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": "frame-ancestors 'none'",
}


# Set by the sanitizer runs: their builds run many times slower, so tests whose
# outcome depends on how long the program takes step aside there.
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ
# Bounds on how long the program may take (its own time-outs) get this much room
# there, for the slower start of every process.
SLACK = 3 if SANITIZED else 1


def wait_for(predicate, timeout=10, step=0.1):
    """Polls predicate until it answers something true or the time is up; answers its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port():
    """A TCP port on the loopback interface that nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def run_cli(args, home=None, env=None, stdin=b"", timeout=10):
    """Run a short-lived subcommand; answer the CompletedProcess and the elapsed seconds."""
    full_env = dict(os.environ)
    full_env.pop("DESKVIGIL_ENDPOINT", None)
    if home is not None:
        full_env["HOME"] = home
    if env:
        full_env.update(env)
    began = time.monotonic()
    r = subprocess.run([BIN, *args], input=stdin, capture_output=True, timeout=timeout, env=full_env)
    return r, time.monotonic() - began


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # http.client.HTTPMessage: case-insensitive get/get_all
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode("utf-8")

    def cookie(self, name=COOKIE):
        """The raw Set-Cookie header for the named cookie, or None."""
        for value in self.headers.get_all("Set-Cookie") or []:
            if value.split("=", 1)[0].strip() == name:
                return value
        return None

    def cookie_value(self, name=COOKIE):
        raw = self.cookie(name)
        if raw is None:
            return None
        return raw.split(";", 1)[0].split("=", 1)[1]

    def __repr__(self):
        return "<Response %d %r>" % (self.status, self.body[:200])


def request(port, method, path, body=None, headers=None, timeout=REQUEST_TIMEOUT, conn=None):
    """One HTTP/1.1 exchange with 127.0.0.1:port. A dict body is sent as JSON.
    A "Host" entry in headers replaces the automatic one."""
    hdrs = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    elif isinstance(body, str):
        body = body.encode()
    own = conn is None
    if own:
        conn = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        data = r.read()
        return Response(r.status, r.headers, data)
    finally:
        if own:
            conn.close()


def post_large(port, path, body, headers=None, timeout=REQUEST_TIMEOUT, method="POST"):
    """POST a large body while reading the answer at the same time, the way a careful
    client does: a server may answer and close before it has read the whole body."""
    import threading
    if isinstance(body, str):
        body = body.encode()
    head = "%s %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: %d\r\nConnection: close\r\n" % (
        method, path, LOOPBACK, port, len(body))
    for k, v in (headers or {}).items():
        head += "%s: %s\r\n" % (k, v)
    sock = socket.create_connection((LOOPBACK, port), timeout=timeout)

    def send():
        try:
            sock.sendall(head.encode() + b"\r\n" + body)
        except OSError:
            pass
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        data = resp.read()
        return Response(resp.status, resp.headers, data)
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()
        sender.join(timeout)


# Daemons not closed yet. A test whose setUp or setUpClass fails after a start
# never reaches its tearDown; whatever it left running goes when the test
# process ends.
_OPEN = set()
atexit.register(lambda: [d.close() for d in list(_OPEN)])


class Daemon:
    """One daemon process in its own temporary home.

    Use start() / stop(); close() always kills what is left and removes the home
    (unless keep_home was asked for, so that a later Daemon can reuse it)."""

    def __init__(self, home=None, args=(), log_level=None, log_file=None, env=None,
                 listen=True, remote_listen=True, hook_listen=True):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="deskvigil-e2e-")
        self.workdir = tempfile.mkdtemp(prefix="deskvigil-run-")
        self.extra_args = list(args)
        self.log_level = log_level
        self.log_file = log_file
        self.env = env or {}
        self.use_listen, self.use_remote, self.use_hook = listen, remote_listen, hook_listen
        self.proc = None
        self.stdout_path = os.path.join(self.workdir, "stdout")
        self.stderr_path = os.path.join(self.workdir, "stderr")
        self.panel_port = self.remote_port = self.hook_port = None

    # ---- life cycle -------------------------------------------------------
    def command(self):
        args = [BIN, "daemon"]
        if self.use_listen:
            args += ["-listen", "%s:%d" % (LOOPBACK, self.panel_port)]
        if self.use_remote:
            args += ["-remote-listen", "%s:%d" % (LOOPBACK, self.remote_port)]
        if self.use_hook:
            args += ["-hook-listen", "%s:%d" % (LOOPBACK, self.hook_port)]
        if self.log_level:
            args += ["-log-level", self.log_level]
        if self.log_file:
            args += ["-log-file", self.log_file]
        return args + self.extra_args

    def spawn(self):
        """Start the process without waiting for it to serve."""
        if self.panel_port is None:
            self.panel_port, self.remote_port, self.hook_port = free_port(), free_port(), free_port()
        env = dict(os.environ)
        env.pop("DESKVIGIL_ENDPOINT", None)
        env["HOME"] = self.home
        # Releases are looked for on loopback, where nothing answers, unless a
        # test serves them: no test ever reaches the public release origin.
        env["DESKVIGIL_RELEASE_ORIGIN"] = "https://127.0.0.1:9"
        env.pop("DESKVIGIL_RELEASE_CA_FILE", None)
        # Bluetooth devices are read from a bus nobody serves, unless a test
        # starts one: no test reads the machine's own system bus.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.workdir, "no-system-bus")
        env.update(self.env)
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, env=env)
        _OPEN.add(self)
        return self.proc

    def start(self):
        """Start and wait until /healthz answers on the panel port.
        Ports are picked afresh and the start retried when a port was taken meanwhile."""
        for attempt in range(3):
            self.spawn()
            try:
                self.wait_healthy()
                return self
            except PortRace:
                self.panel_port = None
                continue
        raise AssertionError("daemon did not start:\n" + self.output())

    def wait_healthy(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                out = self.output()
                if "address already in use" in out.lower() or "address in use" in out.lower():
                    raise PortRace()
                raise AssertionError("daemon exited with %s during start:\n%s" % (self.proc.returncode, out))
            try:
                r = request(self.panel_port, "GET", "/healthz", timeout=1)
                if r.status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("daemon did not answer /healthz within %ss:\n%s" % (timeout, self.output()))

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Send sig and wait for the exit; answer (exit status, seconds taken)."""
        if self.proc is None or self.proc.poll() is not None:
            return (self.proc.returncode if self.proc else None), 0.0
        began = time.monotonic()
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise AssertionError("daemon ignored signal %s for %ss" % (sig, timeout))
        return code, time.monotonic() - began

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def close(self, keep_home=False):
        _OPEN.discard(self)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.workdir, ignore_errors=True)
        if self.own_home and not keep_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- files and output -------------------------------------------------
    @property
    def config_dir(self):
        return os.path.join(self.home, ".deskvigil")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def output(self):
        return self.stdout() + self.stderr()

    def log(self):
        """The log text: the log file when one was given, else standard output."""
        if self.log_file:
            try:
                with open(self.log_file, "rb") as f:
                    return f.read().decode("utf-8", "replace")
            except FileNotFoundError:
                return ""
        return self.stdout()

    def wait_for_log(self, text, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return self.log()
            time.sleep(0.05)
        raise AssertionError("log never showed %r:\n%s" % (text, self.log()))

    # ---- HTTP -------------------------------------------------------------
    @property
    def origin(self):
        return "http://%s:%d" % (LOOPBACK, self.panel_port)

    @property
    def hook_url(self):
        return "http://%s:%d/v1/events" % (LOOPBACK, self.hook_port)

    def panel(self, method, path, body=None, headers=None, cookie=None, origin=False, **kw):
        """A request to the panel listener. origin=True adds the same-origin Origin header;
        cookie adds the login cookie; a dict/list/None-literal body is sent as JSON."""
        hdrs = {}
        if origin:
            hdrs["Origin"] = self.origin
        if cookie:
            hdrs["Cookie"] = "%s=%s" % (COOKIE, cookie)
        if isinstance(body, (dict, list)):
            hdrs["Content-Type"] = "application/json"
            body = json.dumps(body)
        hdrs.update(headers or {})
        return request(self.panel_port, method, path, body=body, headers=hdrs, **kw)

    def hook(self, method, path, body=None, headers=None, **kw):
        """A request to the loopback hook listener."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        return request(self.hook_port, method, path, body=body, headers=headers, **kw)

    def auth(self, action, body, cookie=None, headers=None):
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        return self.panel("POST", "/v1/auth/" + action, body=json.dumps(body), headers=hdrs,
                          cookie=cookie, origin=True)

    def setup_password(self, password=PASSWORD):
        """Set the first password from localhost; answer the login cookie value."""
        r = self.auth("setup", {"password": password})
        if r.status != 200:
            raise AssertionError("setup failed: %r" % r)
        return r.cookie_value()

    def login(self, password=PASSWORD):
        r = self.auth("login", {"password": password})
        if r.status != 200:
            raise AssertionError("login failed: %r" % r)
        return r.cookie_value()

    def sessions(self, cookie):
        r = self.panel("GET", "/v1/sessions", cookie=cookie)
        if r.status != 200:
            raise AssertionError("GET /v1/sessions: %r" % r)
        return r.json()

    def session(self, cookie, provider, session_id):
        for s in self.sessions(cookie):
            if s["provider"] == provider and s["session_id"] == session_id:
                return s
        return None

    def post_event(self, event):
        r = self.hook("POST", "/v1/events", body=event)
        if r.status != 202:
            raise AssertionError("event %r: %r" % (event, r))
        return r.json()


class PortRace(Exception):
    """A picked port was taken by someone else before the daemon bound it."""


class ApiAssertions:
    """Assertions about the API's answers, mixed into test cases."""

    def assertError(self, r, status, message):
        """The plain-text error form: the message and a line feed."""
        self.assertEqual((r.status, r.text), (status, message + "\n"))
        self.assertEqual(r.headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")


class SharedDaemonTest(ApiAssertions, unittest.TestCase):
    """One daemon, with its first password set, for all the tests of a class (as cls.d,
    the login cookie as cls.cookie)."""

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()
        try:
            cls.d.start()
            cls.cookie = cls.d.setup_password()
        except BaseException:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
