"""The Codex hooks proven with the real Codex CLI. configure-hooks writes them into
CODEX_HOME, Codex's own app-server trusts them, and whole `codex exec` turns
against a model of our own on loopback (tests/support/fake_model.py) reach the
daemon: a plain answer, a tool call, an answer interrupted with SIGINT, and a
command that needs approval. Nothing leaves the machine."""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from daemon import BIN, REPO, Daemon, run_cli, wait_for  # noqa: E402
from fake_model import CALL_ID, FakeModel, is_review  # noqa: E402

CODEX = os.environ.get("DESKVIGIL_CODEX") or os.path.join(REPO, ".deps", "npm", "node_modules", ".bin", "codex")
KEY_VARIABLE = "DESKVIGIL_FAKE_MODEL_KEY"
KEY = "fake-model-key"
# Codex's names for the events in hooks/list, and ours.
EVENTS = {"sessionStart": "SessionStart", "userPromptSubmit": "UserPromptSubmit", "preToolUse": "PreToolUse",
          "postToolUse": "PostToolUse", "permissionRequest": "PermissionRequest", "stop": "Stop",
          "interrupt": "Interrupt", "sessionEnd": "SessionEnd"}
# A bound on one exchange with Codex that only a hang reaches.
BOUND = 15


def config_toml(base_url):
    return "\n".join([
        'model = "fake-model"',
        'model_provider = "loopback"',
        "",
        "[model_providers.loopback]",
        'name = "Loopback model"',
        'base_url = "%s"' % base_url,
        'wire_api = "responses"',
        'env_key = "%s"' % KEY_VARIABLE,
        "request_max_retries = 0",
        "stream_max_retries = 0",
        "",
        "# The plugin marketplace would be fetched from the network.",
        "[features]",
        "plugins = false",
        "",
        "[analytics]",
        "enabled = false",
        "",
    ])


class AppServerClient:
    """`codex app-server` over standard input and output: JSON-RPC, one message a line."""

    def __init__(self, env, cwd, stderr):
        self.proc = subprocess.Popen([CODEX, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr, env=env, cwd=cwd)
        self.messages = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.messages.put(json.loads(line))
        self.messages.put(None)

    def _send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def notify(self, method):
        self._send({"jsonrpc": "2.0", "method": method})

    def request(self, method, params):
        """The result of one request; notifications on the way are skipped."""
        self.next_id += 1
        self._send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            try:
                message = self.messages.get(timeout=BOUND)
            except queue.Empty:
                raise AssertionError("the app-server did not answer %s within %d s" % (method, BOUND)) from None
            if message is None:
                raise AssertionError("the app-server ended before answering %s" % method)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message["result"]

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=BOUND)
        self.proc.stdout.close()


class Run:
    """One `codex exec` in its own process group, as a terminal starts it."""

    def __init__(self, argv, env, cwd, folder):
        self.out_path = os.path.join(folder, "stdout")
        self.err_path = os.path.join(folder, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env, cwd=cwd,
                                         start_new_session=True)

    def interrupt(self):
        os.killpg(self.proc.pid, signal.SIGINT)

    def wait(self):
        try:
            return self.proc.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("codex exec did not end:\n" + self.output())

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=BOUND)

    def events(self):
        """The JSON lines of --json."""
        with open(self.out_path) as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def output(self):
        with open(self.out_path, errors="replace") as out, open(self.err_path, errors="replace") as err:
            return out.read() + err.read()


@unittest.skipUnless(os.path.exists(CODEX) or os.environ.get("CI"), "Codex is not installed (scripts/install-deps)")
class RealCodex(unittest.TestCase):
    """One daemon and one Codex home with trusted hooks for every turn; each turn is
    a new Codex session."""

    @classmethod
    def setUpClass(cls):
        assert os.path.exists(CODEX), "scripts/install-deps installs Codex for this test"
        cls.root = tempfile.mkdtemp(prefix="deskvigil-codex-real-")
        # Codex's folder is not in the home, as for a user who sets CODEX_HOME.
        cls.codex_home = os.path.join(cls.root, "codex-home")
        cls.daemon = Daemon(log_level="debug", env={"CODEX_HOME": cls.codex_home})
        cls.model = FakeModel(command="echo deskvigil-tool-ran")
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        cls.bin_dir = os.path.join(cls.root, "bin")
        cls.project = os.path.join(cls.root, "project")
        for folder in (cls.bin_dir, cls.codex_home, cls.project):
            os.makedirs(folder)
        os.symlink(CODEX, os.path.join(cls.bin_dir, "codex"))
        cls.model.start()
        cls.config_path = os.path.join(cls.codex_home, "config.toml")
        with open(cls.config_path, "w") as f:
            f.write(config_toml(cls.model.base_url))

        cls.configured, _ = run_cli(["configure-hooks", "--providers", "codex"], home=cls.daemon.home,
                                    env=cls.codex_env())
        cls.hooks_path = os.path.join(cls.codex_home, "hooks.json")
        if cls.configured.returncode != 0 or not os.path.exists(cls.hooks_path):
            raise AssertionError("configure-hooks wrote no %s (exit status %d):\n%s%s" % (
                cls.hooks_path, cls.configured.returncode, cls.configured.stdout.decode(),
                cls.configured.stderr.decode()))

        # What a user does in Codex's /hooks, through its app-server: list the
        # hooks for the project and trust each one's current hash.
        with open(os.path.join(cls.root, "app-server.stderr"), "wb") as stderr:
            client = AppServerClient(cls.codex_env(), cls.project, stderr)
            try:
                client.request("initialize", {"clientInfo": {"name": "deskvigil-test", "title": "DeskVigil test",
                                                             "version": "1"}})
                client.notify("initialized")
                cls.listed = client.request("hooks/list", {"cwds": [cls.project]})
                edits = [{"keyPath": 'hooks.state."%s".trusted_hash' % hook["key"], "value": hook["currentHash"],
                          "mergeStrategy": "upsert"}
                         for entry in cls.listed["data"] for hook in entry["hooks"]]
                cls.written = client.request("config/batchWrite", {"edits": edits})
                cls.relisted = client.request("hooks/list", {"cwds": [cls.project]})
            finally:
                client.close()

        cls.daemon.start()
        cls.cookie = cls.daemon.setup_password()

    @classmethod
    def tearDownClass(cls):
        cls.model.stop()
        cls.daemon.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def codex_env(cls, **more):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CODEX_", "OPENAI_", "DESKVIGIL_"))}
        env.update({"HOME": cls.daemon.home, "CODEX_HOME": cls.codex_home,
                    "PATH": cls.bin_dir + os.pathsep + os.environ.get("PATH", ""), KEY_VARIABLE: KEY})
        env.update(more)
        return env

    def setUp(self):
        self.model.requests.clear()
        self.run_dir = tempfile.mkdtemp(prefix="run-", dir=self.root)
        self.run = None

    def tearDown(self):
        self.model.release()
        if self.run:
            self.run.kill()

    # ---- helpers ----------------------------------------------------------
    def codex_exec(self, *options, reply="text", escalate=False):
        """Starts one turn whose model answers hold until released (a generous bound
        only ends them if the test does not)."""
        self.model.reply, self.model.escalate, self.model.delay = reply, escalate, BOUND
        env = self.codex_env(DESKVIGIL_ENDPOINT=self.daemon.hook_url)
        self.run = Run(["codex", "exec", "--json", "--strict-config", "--skip-git-repo-check", *options,
                        "say hello"], env, self.project, self.run_dir)
        return self.run

    def held(self, kind):
        self.assertEqual(self.model.wait_held(BOUND), kind, self.run.output())

    def turn_requests(self):
        """The model requests of the agent's turn (not those of its approval reviews)."""
        return [r for r in self.model.requests if not is_review(r["body"])]

    def codex_ids(self):
        """Codex's session and turn ids, as its model requests carry them."""
        metadata = [json.loads(r["headers"]["x-codex-turn-metadata"]) for r in self.turn_requests()]
        self.assertTrue(metadata, self.run.output())
        self.assertEqual(len({(m["session_id"], m["turn_id"]) for m in metadata}), 1, metadata)
        return metadata[0]["session_id"], metadata[0]["turn_id"]

    def session(self, session_id):
        return self.daemon.session(self.cookie, "codex", session_id)

    def live_session(self, state):
        """The session while Codex waits on the model: in `state`, with Codex's id
        and folder and the agent's own process (the native program that Codex's
        launcher started)."""
        session_id, turn_id = self.codex_ids()
        s = wait_for(lambda: (self.session(session_id) or {}).get("state") == state and self.session(session_id),
                     timeout=BOUND)
        self.assertTrue(s, self.session(session_id))
        self.assertEqual(os.path.realpath(s["cwd"]), os.path.realpath(self.project))
        self.assertEqual(s["last_turn_id"], turn_id)
        pid = s["process_pid"]
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.assertEqual(int(fields[1]), self.run.proc.pid, "the launcher's child")
        self.assertEqual(os.path.basename(os.readlink("/proc/%d/exe" % pid)), "codex")
        self.assertEqual(s["process_start"], "%016x" % int(fields[19]))
        return s

    def states(self, session_id):
        """The states the session went through, from the daemon's log."""
        marker = "] session state changed session_id=%s " % session_id[-8:]
        return [line.split(" to=", 1)[1].split()[0] for line in self.daemon.log().splitlines() if marker in line]

    def hooks_received(self, session_id):
        marker = " session_id=%s " % session_id
        return [line.split(" hook=", 1)[1].split()[0] for line in self.daemon.log().splitlines()
                if "] hook received provider=codex " in line and marker in line]

    def assert_ended(self, status, states):
        """After the run: the one session of this Codex session ended, its last task
        of Codex's turn, through the given states."""
        session_id, turn_id = self.codex_ids()
        started = [e for e in self.run.events() if e["type"] == "thread.started"]
        self.assertEqual([e["thread_id"] for e in started], [session_id], self.run.output())
        ended = wait_for(lambda: (self.session(session_id) or {}).get("state") == "ended" and self.session(session_id),
                         timeout=BOUND)
        self.assertTrue(ended, self.session(session_id))
        self.assertEqual(len([s for s in self.daemon.sessions(self.cookie) if s["session_id"] == session_id]), 1)
        self.assertEqual(ended["last_source_hook"], "SessionEnd")
        self.assertEqual(ended["last_task"]["status"], status)
        self.assertEqual(ended["last_task"]["turn_id"], turn_id)
        self.assertEqual(ended["model"], "fake-model")
        seen = self.states(session_id)
        for state in states:
            self.assertIn(state, seen, self.daemon.log())
        self.assertEqual(seen[-1], "ended")
        return ended

    # ---- tests ------------------------------------------------------------
    def test_hooks_are_configured_and_trusted(self):
        self.assertIn("Codex 配置检查通过：未发现内联 hooks（%s）" % self.config_path, self.configured.stdout.decode())
        self.assertFalse(os.path.exists(os.path.join(self.daemon.home, ".codex")), "CODEX_HOME is used")
        own = "'%s' hook --provider codex" % os.path.realpath(BIN)
        for listed, trust in ((self.listed, "untrusted"), (self.relisted, "trusted")):
            [entry] = listed["data"]
            self.assertEqual(entry["cwd"], self.project)
            self.assertEqual((entry["warnings"], entry["errors"]), ([], []))
            found = sorted((EVENTS.get(h["eventName"], h["eventName"]), h["command"], h["sourcePath"], h["trustStatus"],
                            h["enabled"]) for h in entry["hooks"])
            self.assertEqual(found, sorted((event, own, self.hooks_path, trust, True) for event in EVENTS.values()))
        self.assertEqual((self.written["status"], self.written["filePath"]), ("ok", self.config_path))

        # Trust Codex wrote into config.toml is no inline hook: configure-hooks runs
        # again without a change.
        with open(self.hooks_path) as f:
            before = f.read()
        again, _ = run_cli(["configure-hooks", "--providers", "codex"], home=self.daemon.home, env=self.codex_env())
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(self.hooks_path) as f:
            self.assertEqual(f.read(), before)

    def test_a_plain_answer(self):
        run = self.codex_exec()
        self.held("text")
        self.live_session("working")
        self.model.release()
        self.assertEqual(run.wait(), 0, run.output())
        self.assertEqual(len(self.turn_requests()), 1)
        self.assertEqual(self.turn_requests()[0]["headers"]["authorization"], "Bearer " + KEY)
        self.assert_ended("completed", ["working", "task_success"])

    def test_a_tool_call(self):
        run = self.codex_exec(reply="tool")
        self.held("text")
        session_id, _ = self.codex_ids()
        # The tool's hooks run beside the agent, which does not wait for them.
        self.assertTrue(wait_for(lambda: {"PreToolUse", "PostToolUse"} <= set(self.hooks_received(session_id)),
                                 timeout=BOUND), self.daemon.log())
        self.live_session("working")
        self.model.release()
        self.assertEqual(run.wait(), 0, run.output())
        [call, answer] = self.turn_requests()
        outputs = [i for i in answer["body"]["input"] if i.get("type") == "function_call_output"]
        self.assertEqual([o["call_id"] for o in outputs], [CALL_ID])
        self.assertIn("deskvigil-tool-ran", json.dumps(outputs[0]["output"]))
        self.assert_ended("completed", ["working", "task_success"])

    def test_an_interrupted_answer(self):
        run = self.codex_exec()
        self.held("text")
        self.live_session("working")
        run.interrupt()
        run.wait()
        self.assert_ended("cancelled", ["working", "task_canceled"])

    def test_a_command_that_needs_approval(self):
        # `codex exec` never asks; with --approve-for-me an automatic review answers
        # instead of the user, after the permission hooks ran. Our model allows it.
        run = self.codex_exec("--approve-for-me", reply="tool", escalate=True)
        self.held("review")
        self.live_session("permission_required")
        self.model.release()
        self.held("text")
        self.model.release()
        self.assertEqual(run.wait(), 0, run.output())
        outputs = [i for i in self.turn_requests()[-1]["body"]["input"] if i.get("type") == "function_call_output"]
        self.assertIn("deskvigil-tool-ran", json.dumps(outputs))
        self.assert_ended("completed", ["working", "permission_required", "task_success"])


if __name__ == "__main__":
    unittest.main()
