"""configure-hooks proven with the real Claude Code: the settings it writes are the
ones Claude Code reads, and a real session reaches the daemon. Claude Code is pointed
at a refused loopback port, so its turn fails at once and nothing leaves the machine.
The files configure-hooks writes for Codex are checked here too; codex_real_test.py
runs the real Codex."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from daemon import BIN, REPO, SANITIZED, Daemon, free_port, run_cli, wait_for

CLAUDE = os.environ.get("DESKVIGIL_CLAUDE") or os.path.join(REPO, ".deps", "npm", "node_modules", ".bin", "claude")


def read(path):
    with open(path) as f:
        return f.read()


@unittest.skipUnless(os.path.exists(CLAUDE) or os.environ.get("CI"), "Claude Code is not installed (scripts/install-deps)")
class RealClaudeCode(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(CLAUDE), "scripts/install-deps installs Claude Code for this test")
        self.bin_dir = tempfile.mkdtemp(prefix="deskvigil-path-")
        os.symlink(CLAUDE, os.path.join(self.bin_dir, "claude"))
        self.daemon = Daemon(log_level="debug")
        self.project = tempfile.mkdtemp(prefix="deskvigil-project-")

    def tearDown(self):
        self.daemon.close()
        shutil.rmtree(self.bin_dir, ignore_errors=True)
        shutil.rmtree(self.project, ignore_errors=True)

    def path_env(self):
        return {"PATH": self.bin_dir + os.pathsep + os.environ.get("PATH", "")}

    # Claude Code starts its end-of-turn hooks without waiting for them; with the
    # sanitizers' slow start-up they may reach the daemon out of order.
    @unittest.skipIf(SANITIZED, "asynchronous hooks may arrive out of order in slow builds")
    def test_a_real_session_fails_its_turn_and_ends_with_its_process(self):
        r, _ = run_cli(["configure-hooks", "--providers", "claude"], home=self.daemon.home, env=self.path_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Provider 检查通过：Claude Code", r.stdout.decode())
        settings = os.path.join(self.daemon.home, ".claude", "settings.json")
        self.assertEqual(stat.S_IMODE(os.stat(settings).st_mode), 0o600)
        written = json.loads(read(settings))
        self.assertIn("statusline --original", written["statusLine"]["command"])

        self.daemon.start()
        cookie = self.daemon.setup_password()
        env = dict(os.environ)
        env.update(self.path_env())
        env.update({
            "HOME": self.daemon.home,
            "DESKVIGIL_ENDPOINT": self.daemon.hook_url,
            "ANTHROPIC_API_KEY": "sk-test-not-a-key",
            "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % free_port(),  # nothing listens there
            # Two quick retries keep the agent alive for a few seconds, so that its
            # asynchronous start hook finds it running however busy the machine is.
            "CLAUDE_CODE_MAX_RETRIES": "2",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_AUTOUPDATER": "1",
            "DISABLE_TELEMETRY": "1",
        })
        run = subprocess.run(["claude", "-p", "say hello"], cwd=self.project, env=env, capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=120)
        self.assertNotEqual(run.returncode, 0, "the turn cannot succeed without an API")

        def only_session():
            sessions = self.daemon.sessions(cookie)
            return sessions[0] if len(sessions) == 1 else None

        # Claude Code starts its end-of-turn and end-of-session hooks without
        # waiting for them, so on a busy machine the session's end may arrive
        # before the failed turn, which an ended session then ignores (and logs).
        def failure_ignored():
            return any("] session event ignored " in line and " event=failed" in line and
                       " reason=session_ended" in line for line in self.daemon.log().splitlines())

        def settled():
            s = only_session() or {}
            if s.get("last_task") or (s.get("state") == "ended" and failure_ignored()):
                return s
            return None
        session = wait_for(settled)
        self.assertTrue(session, self.daemon.sessions(cookie))
        self.assertEqual(session["provider"], "claude")
        self.assertRegex(session["session_id"], r"^[0-9a-f-]{36}$")
        self.assertEqual(os.path.realpath(session["cwd"]), os.path.realpath(self.project))
        if session.get("last_task"):
            self.assertEqual(session["last_task"]["status"], "failed")
            self.assertTrue(session["last_task"].get("message"), session)
        self.assertGreater(session.get("process_pid", 0), 1, "the hook's process walk found the agent")
        self.assertEqual(len(session.get("process_start", "")), 16)

        # The session ends: by its end hook when that arrived, else by the next
        # expiry pass once the agent has exited.
        ended = wait_for(lambda: (only_session() or {}).get("state") == "ended" and only_session(), timeout=20)
        self.assertTrue(ended, only_session())
        if ended.get("last_source_hook") != "SessionEnd":
            self.assertEqual(ended["last_message"], "Agent process exited")
        self.assertEqual(len(self.daemon.sessions(cookie)), 1)

    def test_codex_files_offline(self):
        os.symlink("/bin/true", os.path.join(self.bin_dir, "codex"))
        codex_dir = os.path.join(self.daemon.home, ".codex")
        os.makedirs(codex_dir)
        with open(os.path.join(codex_dir, "config.toml"), "w") as f:
            f.write('model = "o3"\n[hooks.state]\nseen = true\n')
        r, _ = run_cli(["configure-hooks", "--providers", "codex"], home=self.daemon.home, env=self.path_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("Codex 配置检查通过：未发现内联 hooks", out)
        hooks = json.loads(read(os.path.join(codex_dir, "hooks.json")))
        events = hooks["hooks"]
        self.assertEqual(sorted(events), sorted(["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                                 "PermissionRequest", "Stop", "Interrupt", "SessionEnd"]))
        pre = events["PreToolUse"][0]["hooks"][0]
        self.assertEqual(pre["type"], "command")
        self.assertEqual(pre["command"], "'%s' hook --provider codex" % os.path.realpath(BIN))
        self.assertEqual(pre["timeout"], 2)
        self.assertTrue(pre["async"])
        self.assertTrue(pre["commandWindows"].startswith("powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand "))
        self.assertNotIn("async", events["SessionStart"][0]["hooks"][0])

        # Inline hooks in config.toml stop the run before any hook file changes.
        with open(os.path.join(codex_dir, "config.toml"), "w") as f:
            f.write('[hooks]\nStop = "x"\n')
        before = read(os.path.join(codex_dir, "hooks.json"))
        r, _ = run_cli(["configure-hooks", "--providers", "codex"], home=self.daemon.home, env=self.path_env())
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Codex config.toml contains inline hooks", r.stderr)
        self.assertEqual(read(os.path.join(codex_dir, "hooks.json")), before)
        r, _ = run_cli(["configure-hooks", "--providers", "codex", "--replace-hooks"], home=self.daemon.home,
                       env=self.path_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("hooks", read(os.path.join(codex_dir, "config.toml")))


class ConfigureHooksCommand(unittest.TestCase):
    def test_option_errors_and_unknown_providers(self):
        home = tempfile.mkdtemp(prefix="deskvigil-home-")
        try:
            for args, code, text in ((["stray"], 2, b"configure-hooks: unexpected arguments"),
                                     (["--bogus"], 2, b"flag provided but not defined: -bogus"),
                                     (["--providers", "gemini"], 1, b'unknown provider "gemini"')):
                with self.subTest(args=args):
                    r, _ = run_cli(["configure-hooks", *args], home=home)
                    self.assertEqual(r.returncode, code)
                    self.assertIn(text, r.stderr)
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
