"""The stand-in `systemctl --user` of tools/systemctl, which the installation tests
control their unit with: its reading of unit files against systemd's documented
rules (and, where systemd-analyze can tell, against systemd itself), and its
manager: start, stop, restart on failure, escalation to SIGKILL, no manager, and
that nothing it starts outlives a test."""
import importlib.machinery
import importlib.util
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from standin import HANG, STANDIN, UserManager, alive, wait_for

NO_BUS = "Failed to connect to bus: No such file or directory"


def load_standin():
    loader = importlib.machinery.SourceFileLoader("systemctl_standin", STANDIN)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


sc = load_standin()
ENV = {"HOME": "/home/ann", "USER": "ann"}


def parse(value, unit="deskvigil.service", env=ENV):
    return sc.parse_exec(value, unit, env)


class ExecStartQuoting(unittest.TestCase):
    # (ExecStart= value, argv). The first rows are the examples of systemd.service(5)
    # "Command lines" and systemd.syntax(7) "Quoting".
    ACCEPTED = [
        ("sh -c 'dmesg | tac'", ["sh", "-c", "dmesg | tac"]),
        ('echo one', ["echo", "one"]),
        ('/bin/echo "two two"', ["/bin/echo", "two two"]),
        ("echo / >/dev/null & \\; ls", ["echo", "/", ">/dev/null", "&", ";", "ls"]),
        ('/x "something" "some thing" "..."', ["/x", "something", "some thing", "..."]),
        ("/x $$HOME \"$$\" a$$$$b", ["/x", "$HOME", "$", "a$$b"]),
        ("/x 100%% %n %N %p %h %u", ["/x", "100%", "deskvigil.service", "deskvigil", "deskvigil", "/home/ann", "ann"]),
        ("/x \\a\\b\\f\\n\\r\\t\\v \\\\ \\\" \\' a\\sb", ["/x", "\a\b\f\n\r\t\v", "\\", '"', "'", "a b"]),
        ("/x \\x41\\101\\u00e9\\U0001F600", ["/x", "AA\u00e9\U0001F600"]),
        ("/x \\xff", ["/x", "\udcff"]),  # a raw byte, passed as it is
        ("/x 'single \\t \"double\"' \"double 'single'\"", ["/x", 'single \t "double"', "double 'single'"]),
        ('/x "" \'\'', ["/x", "", ""]),
        ("  /x\ta   b  ", ["/x", "a", "b"]),
        ('"/opt/my tools/run" --flag', ["/opt/my tools/run", "--flag"]),
    ]
    # (ExecStart= value, a part of the reason). systemd itself refuses the first rows;
    # the rest it accepts with a warning or a guess, and the stand-in refuses so that
    # a unit never means something else to systemd than to the tests.
    REFUSED = [
        ('/x "unterminated', "unbalanced quoting"),
        ("/x %z", "%z is not a specifier"),
        ("/x %", "% is not a specifier"),
        ("/x \\x00", "not allowed"),
        ("/x one ; /x two", "second command line"),
        ("", "no command"),
        ('/x a"b"c', "whole word"),
        ('/x "a"b', "closing quote"),
        ("/x \\q", "unknown escape \\q"),
        ("/x \\x4", "bad escape"),
        ("/x a\\;", "unknown escape \\;"),
        ("/x %H", "does not resolve the specifier %H"),
        ("/x $HOME", "expands no variables"),
        ("/x ${HOME}", "expands no variables"),
        ("/x price$", "expands no variables"),
        ("-/x", "prefix '-'"),
        ("@/x name", "prefix '@'"),
        ("bin/x", "neither an absolute path nor a bare file name"),
        ("/x$$y", "special characters"),
        ("'/x\\ty'", "special characters"),
        ("'/it\\'s'", "special characters"),
    ]

    def test_accepted(self):
        for value, want in self.ACCEPTED:
            with self.subTest(value=value):
                self.assertEqual(parse(value), want)

    def test_refused(self):
        for value, reason in self.REFUSED:
            with self.subTest(value=value):
                with self.assertRaises(sc.BadSetting) as caught:
                    parse(value)
                self.assertIn(reason, str(caught.exception))

    def test_specifier_with_blanks_is_refused_not_split(self):
        # Specifiers are replaced before the line is split: a home with a blank
        # would make two words of %h.
        with self.assertRaises(sc.BadSetting) as caught:
            parse("%h/bin/x", env={"HOME": "/home/a b"})
        self.assertIn("re-split", str(caught.exception))
        self.assertEqual(parse("%%h"), ["%h"])  # replaced once: %%h is a literal %h

    def test_unit_file_syntax(self):
        # systemd.syntax(7): comments, blanks around "=", continuation lines (a comment
        # inside one is dropped), and ExecStart= reset by an empty assignment.
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "deskvigil.service")
        with open(path, "w") as f:
            f.write("# comment\n; comment\n[Unit]\nDescription = A unit \n\n[Service]\n"
                    "ExecStart=/bin/false\nExecStart=\n"
                    "ExecStart=echo / >/dev/null & \\; \\\n# dropped\n  ls\n"
                    "Restart=on-failure\nRestartSec=1min 30s\nTimeoutStopSec=250ms\n"
                    "[Install]\nWantedBy=default.target\n[X-Own]\nAnything=goes\n")
        cfg = sc.load_service("deskvigil.service", path, ENV)
        self.assertEqual(cfg.argv, ["echo", "/", ">/dev/null", "&", ";", "ls"])
        self.assertEqual((cfg.description, cfg.restart, cfg.restart_sec, cfg.timeout_stop),
                         ("A unit", "on-failure", 90.0, 0.25))

    def test_unit_files_refused(self):
        cases = [
            ("[Service]\nExecStart=/x\nExecStart=/y\n", "more than one ExecStart"),
            ("[Service]\nRestart=on-failure\n", "no ExecStart"),
            ("ExecStart=/x\n", "outside of a section"),
            ("[Service]\nExecStart=/x\nType=forking\n", "Type=simple and Type=exec only"),
            ("[Service]\nExecStart=/x\nEnvironment=A=1\n", "does not implement [Service] Environment="),
            ("[Service]\nExecStart=/x\nRestartSec=soon\n", "bad time span"),
            ("[Service]\nExecStart=/x\n[Timer]\nOnCalendar=daily\n", "does not implement [Timer]"),
        ]
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "deskvigil.service")
        for text, reason in cases:
            with self.subTest(text=text):
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(sc.BadSetting) as caught:
                    sc.load_service("deskvigil.service", path, ENV)
                self.assertIn(reason, str(caught.exception))


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class AgreesWithSystemdAnalyze(unittest.TestCase):
    """systemd-analyze verify loads a unit in-process, without a manager, and reports
    an ExecStart= program that does not exist: so a program path that needs quoting
    or escapes shows whether the stand-in decodes it as systemd does."""

    # ExecStart= program words, {d} the test's folder, and the path they must name.
    PROGRAMS = [
        ('"{d}/a b"', "{d}/a b"),
        ("'{d}/single quoted'", "{d}/single quoted"),
        ("{d}/pct%%", "{d}/pct%"),
        ("{d}/x\\x41\\101", "{d}/xAA"),
        ("{d}/sp\\sace", "{d}/sp ace"),
        ("{d}/u\\u00e9", "{d}/u\u00e9"),
    ]
    # Program words both refuse, whether or not the file exists: systemd takes no
    # quotes or backslashes in an executable's name.
    REFUSED = ["'{d}/it\\'s'", "{d}/back\\\\slash", '"{d}/q\\"uote"', "\"{d}/both 'kinds'\"",
               '{d}/prog "unterminated', "{d}/prog %z"]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dv-verify-")
        self.addCleanup(shutil.rmtree, self.dir)
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=self.dir,
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))

    def verify(self, exec_start):
        path = os.path.join(self.dir, "probe.service")
        with open(path, "w") as f:
            f.write(f"[Service]\nExecStart={exec_start}\n")
        result = subprocess.run(["systemd-analyze", "--user", "verify", path], env=self.env,
                                capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    def test_program_paths_name_the_same_file(self):
        for word, want in self.PROGRAMS:
            word, want = word.format(d=self.dir), want.format(d=self.dir)
            with self.subTest(word=word):
                self.assertEqual(parse(word + " --arg")[0], want)
                # Without the file, systemd names the path it looked for...
                rc, out = self.verify(word + " --arg")
                self.assertNotEqual(rc, 0)
                self.assertIn("is not executable", out)
                # ...and with exactly the stand-in's path in place it is content.
                with open(want, "w") as f:
                    f.write("#!/bin/sh\n")
                os.chmod(want, 0o755)
                self.assertEqual(self.verify(word + " --arg"), (0, ""))
                os.unlink(want)

    def test_both_refuse(self):
        for name in ("prog", "it's", "back\\slash", 'q"uote', "both 'kinds'"):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(os.path.join(self.dir, name), 0o755)
        for word in self.REFUSED:
            word = word.format(d=self.dir)
            with self.subTest(word=word):
                with self.assertRaises(sc.BadSetting):
                    parse(word)
                rc, out = self.verify(word)
                self.assertNotEqual(rc, 0, out)
                self.assertIn("bad unit file setting", out)


SERVICE = """[Unit]
Description=test service

[Service]
ExecStart=/bin/sh -c 'echo "started $$$$ in $$PWD"; env > {dir}/env; echo $$$$ > {dir}/pid; exec sleep 300'
Restart=on-failure

[Install]
WantedBy=default.target
"""


class ManagerTestCase(unittest.TestCase):
    def setUp(self):
        self.pids = []
        self.addCleanup(self.assert_no_process_left)  # cleanups run last first: after the shutdown
        self.um = UserManager(**self.options())
        self.addCleanup(self.um.close)

    def options(self):
        return {}

    def assert_no_process_left(self):
        for pid in self.pids:
            self.assertTrue(wait_for(lambda: not alive(pid)), f"process {pid} outlived the test")

    def read(self, name):
        try:
            with open(os.path.join(self.um.dir, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def main_pid(self, unit="deskvigil.service"):
        pid = int(self.um.show(unit, "MainPID")["MainPID"])
        if pid:
            self.pids.append(pid)
        return pid


class StartStopStatus(ManagerTestCase):
    def test_start_show_stop(self):
        um = self.um
        um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
        self.assertEqual(um.systemctl("is-active", "deskvigil.service").returncode, 3)
        self.assertEqual(um.systemctl("start", "deskvigil").returncode, 0)  # ".service" is implied
        self.assertTrue(wait_for(lambda: self.read("pid")))
        pid = self.main_pid()
        self.assertEqual(int(self.read("pid")), pid)  # the shell exec'd sleep: the main process stays
        shown = um.show("deskvigil.service")
        self.assertEqual((shown["ActiveState"], shown["SubState"], shown["LoadState"], shown["UnitFileState"]),
                         ("active", "running", "loaded", "disabled"))
        self.assertIn("argv[]=/bin/sh -c echo \"started $$ in $PWD\"", shown["ExecStart"])
        self.assertEqual(um.systemctl("is-active", "deskvigil.service").stdout, "active\n")
        # The service gets the manager's environment, not the caller's, in its home.
        env = dict(line.split("=", 1) for line in self.read("env").splitlines() if "=" in line)
        self.assertEqual(env["PATH"], "/usr/local/bin:/usr/bin:/bin")
        self.assertEqual(env["HOME"], um.home)
        self.assertEqual(env["INVOCATION_ID"], shown["InvocationID"])
        self.assertNotIn("DESKVIGIL_STANDIN_STATE", env)
        self.assertIn(f"started {pid} in {um.home}", um.log("deskvigil.service"))
        # Its own session, so that a stop reaches whatever it started.
        self.assertEqual(os.getsid(pid), pid)

        self.assertEqual(um.systemctl("start", "deskvigil.service").returncode, 0)  # already running
        self.assertEqual(self.main_pid(), pid)
        stop = um.systemctl("stop", "deskvigil.service")
        self.assertEqual((stop.returncode, stop.stderr), (0, ""))
        self.assertFalse(alive(pid))  # stop returns once the process is gone
        shown = um.show("deskvigil.service", "ActiveState", "SubState", "MainPID", "Result", "ExecMainStatus")
        self.assertEqual(shown, {"ActiveState": "inactive", "SubState": "dead", "MainPID": "0", "Result": "success",
                                 "ExecMainStatus": str(signal.SIGTERM)})
        self.assertEqual(um.systemctl("is-active", "deskvigil.service").returncode, 3)
        self.assertEqual(um.systemctl("stop", "deskvigil.service").returncode, 0)  # already stopped

    def test_show_value_and_property_forms(self):
        um = self.um
        um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
        for args in (["-p", "ActiveState,SubState"], ["-pActiveState", "--property=SubState"]):
            with self.subTest(args=args):
                out = um.systemctl("show", "deskvigil.service", *args).stdout
                self.assertEqual(sorted(out.splitlines()), ["ActiveState=inactive", "SubState=dead"])
        out = um.systemctl("show", "deskvigil.service", "-p", "MainPID", "--value").stdout
        self.assertEqual(out, "0\n")

    def test_unknown_unit(self):
        um = self.um
        cases = [("start", 5, "Failed to start nothere.service: Unit nothere.service not found."),
                 ("stop", 5, "Failed to stop nothere.service: Unit nothere.service not loaded."),
                 ("restart", 5, "Failed to restart nothere.service: Unit nothere.service not found."),
                 ("is-active", 3, "")]
        for verb, rc, message in cases:
            with self.subTest(verb=verb):
                result = um.systemctl(verb, "nothere.service")
                self.assertEqual((result.returncode, result.stderr.strip()), (rc, message))
        shown = um.show("nothere.service", "LoadState", "ActiveState", "MainPID", "UnitFileState")
        self.assertEqual(shown, {"LoadState": "not-found", "ActiveState": "inactive", "MainPID": "0",
                                 "UnitFileState": ""})
        # A unit file written later is found without a reload, as systemd looks again.
        um.write_unit("nothere.service", SERVICE.format(dir=um.dir))
        self.assertEqual(um.systemctl("start", "nothere.service").returncode, 0)
        self.main_pid("nothere.service")

    def test_bad_unit_refused_with_reason(self):
        um = self.um
        um.write_unit("deskvigil.service", "[Service]\nExecStart=/bin/sleep %H\n")
        result = um.systemctl("start", "deskvigil.service")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Unit deskvigil.service has a bad unit file setting.", result.stderr)
        self.assertIn("%H", result.stderr)
        self.assertEqual(um.show("deskvigil.service", "LoadState")["LoadState"], "bad-setting")

    def test_changed_unit_needs_daemon_reload(self):
        um = self.um
        um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
        self.assertEqual(um.systemctl("start", "deskvigil.service").returncode, 0)
        self.main_pid()
        um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir).replace("sleep 300", "sleep 3000"))
        self.assertEqual(um.show("deskvigil.service", "NeedDaemonReload")["NeedDaemonReload"], "yes")
        restart = um.systemctl("restart", "deskvigil.service")
        self.assertEqual(restart.returncode, 0)
        self.assertIn("changed on disk. Run 'systemctl --user daemon-reload'", restart.stderr)
        self.main_pid()
        self.assertIn("exec sleep 300", um.show("deskvigil.service", "ExecStart")["ExecStart"])
        self.assertEqual(um.systemctl("daemon-reload").returncode, 0)
        self.assertEqual(um.systemctl("restart", "deskvigil.service").stderr, "")
        self.main_pid()
        self.assertIn("exec sleep 3000", um.show("deskvigil.service", "ExecStart")["ExecStart"])

    def test_missing_program(self):
        um = self.um
        # Type=simple: the start succeeds and the unit fails with 203; Type=exec: the start fails.
        um.write_unit("simple.service", "[Service]\nExecStart=/nonexistent/program\n")
        um.write_unit("exec.service", "[Service]\nType=exec\nExecStart=/nonexistent/program\n")
        self.assertEqual(um.systemctl("start", "simple.service").returncode, 0)
        self.assertEqual(um.show("simple.service", "ActiveState", "Result", "ExecMainStatus"),
                         {"ActiveState": "failed", "Result": "exit-code", "ExecMainStatus": "203"})
        result = um.systemctl("start", "exec.service")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Job for exec.service failed", result.stderr)

    def test_manager_environment(self):
        um = self.um
        um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
        um.env["DV_IMPORTED"] = "from the caller"
        for args in (["set-environment", "DV_SET=a b"], ["import-environment", "DV_IMPORTED"]):
            self.assertEqual(um.systemctl(*args).returncode, 0)
        self.assertIn("DV_SET=a b", um.systemctl("show-environment").stdout.splitlines())
        um.systemctl("start", "deskvigil.service", check=True)
        self.assertTrue(wait_for(lambda: self.read("pid")))
        self.main_pid()
        env = self.read("env").splitlines()
        self.assertIn("DV_SET=a b", env)
        self.assertIn("DV_IMPORTED=from the caller", env)


class RestartOnFailure(ManagerTestCase):
    def test_failures_restart_until_the_start_limit(self):
        um = self.um
        um.write_unit("deskvigil.service", f"[Service]\nExecStart=/bin/sh -c 'echo run >> {um.dir}/runs; exit 3'\n"
                                           "Restart=on-failure\nRestartSec=60\n")
        self.assertEqual(um.systemctl("start", "deskvigil.service").returncode, 0)
        # RestartSec=60 is overridden by the test's 50 ms; after five starts in ten
        # seconds (StartLimitBurst, StartLimitIntervalSec) the manager gives up.
        shown = um.wait_state("deskvigil.service", ActiveState="failed", Result="start-limit-hit")
        self.assertEqual((shown["ActiveState"], shown["Result"]), ("failed", "start-limit-hit"))
        self.assertEqual(self.read("runs").count("run"), 5)
        self.assertEqual(um.show("deskvigil.service", "NRestarts", "ExecMainStatus"),
                         {"NRestarts": "4", "ExecMainStatus": "3"})
        result = um.systemctl("start", "deskvigil.service")
        self.assertEqual(result.returncode, 1)
        self.assertIn("start of the service was attempted too often", result.stderr)
        self.assertEqual(um.systemctl("reset-failed", "deskvigil.service").returncode, 0)
        self.assertEqual(um.show("deskvigil.service", "ActiveState")["ActiveState"], "inactive")
        self.assertEqual(um.systemctl("start", "deskvigil.service").returncode, 0)
        self.assertTrue(wait_for(lambda: self.read("runs").count("run") >= 6))

    def test_which_exits_restart(self):
        # (Restart=, how the process ends, whether it comes back, the state it rests in otherwise)
        cases = [
            ("on-failure", "kill -KILL $$$$", True, None),
            ("on-failure", "exit 0", False, ("inactive", "dead")),
            ("on-failure", "kill -TERM $$$$", False, ("inactive", "dead")),
            ("no", "exit 1", False, ("failed", "failed")),
            ("always", "exit 0", True, None),
            ("on-abnormal", "exit 1", False, ("failed", "failed")),
        ]
        um = self.um
        for restart, end, again, rest in cases:
            with self.subTest(restart=restart, end=end):
                marker = os.path.join(um.dir, "go")
                open(marker, "w").close()
                # The first run ends as the case says; later runs wait to be stopped.
                um.write_unit("case.service", f"[Service]\nRestart={restart}\n"
                              f"ExecStart=/bin/sh -c 'if [ -e {marker} ]; then rm {marker}; {end}; fi; exec sleep 300'\n")
                um.systemctl("daemon-reload", check=True)
                um.systemctl("start", "case.service", check=True)
                if again:
                    shown = um.wait_state("case.service", ActiveState="active", NRestarts="1")
                    self.assertEqual((shown["ActiveState"], shown["NRestarts"]), ("active", "1"))
                    self.main_pid("case.service")
                else:
                    shown = um.wait_state("case.service", ActiveState=rest[0], SubState=rest[1])
                    self.assertEqual((shown["ActiveState"], shown["SubState"]), rest)
                    self.assertEqual(um.show("case.service", "NRestarts")["NRestarts"], "0")
                um.systemctl("stop", "case.service", check=True)
                um.systemctl("reset-failed", check=True)

    def test_auto_restart_is_activating_and_stop_cancels_it(self):
        um = UserManager(restart_sec="30")
        self.addCleanup(um.close)
        um.write_unit("deskvigil.service", "[Service]\nExecStart=/bin/false\nRestart=on-failure\n")
        um.systemctl("start", "deskvigil.service", check=True)
        um.wait_state("deskvigil.service", ActiveState="activating", SubState="auto-restart")
        shown = um.show("deskvigil.service", "ActiveState", "SubState", "Result")
        self.assertEqual((shown["ActiveState"], shown["SubState"], shown["Result"]),
                         ("activating", "auto-restart", "exit-code"))
        self.assertEqual(um.systemctl("is-active", "deskvigil.service").stdout, "activating\n")
        um.systemctl("stop", "deskvigil.service", check=True)
        self.assertEqual(um.show("deskvigil.service", "ActiveState", "SubState"),
                         {"ActiveState": "inactive", "SubState": "dead"})


class StopEscalation(ManagerTestCase):
    def options(self):
        return {"stop_timeout_sec": None}  # the unit's own TimeoutStopSec= counts

    def test_sigterm_ignored_gets_sigkill(self):
        um = self.um
        um.write_unit("deskvigil.service", "[Service]\nTimeoutStopSec=500ms\n"
                      f"ExecStart=/bin/sh -c 'trap \"\" TERM; echo $$$$ > {um.dir}/pid; "
                      f"sleep 300 & echo $$! > {um.dir}/child; wait'\n")
        um.systemctl("start", "deskvigil.service", check=True)
        self.assertTrue(wait_for(lambda: self.read("child")))
        pid = self.main_pid()
        child = int(self.read("child"))
        self.pids.append(child)
        began = time.monotonic()
        um.systemctl("stop", "deskvigil.service", check=True)
        self.assertGreaterEqual(time.monotonic() - began, 0.5)
        self.assertFalse(alive(pid))
        self.assertTrue(wait_for(lambda: not alive(child)))  # the whole group went
        self.assertEqual(um.show("deskvigil.service", "ActiveState", "Result", "ExecMainCode", "ExecMainStatus"),
                         {"ActiveState": "failed", "Result": "timeout", "ExecMainCode": "2",
                          "ExecMainStatus": str(signal.SIGKILL)})

    def test_leftovers_of_an_ended_main_process_are_killed(self):
        um = self.um
        um.write_unit("deskvigil.service", "[Service]\nTimeoutStopSec=300ms\n"
                      f"ExecStart=/bin/sh -c 'trap \"\" TERM; sleep 300 & echo $$! > {um.dir}/child'\n")
        um.systemctl("start", "deskvigil.service", check=True)
        self.assertTrue(wait_for(lambda: self.read("child").strip()))
        child = int(self.read("child"))
        self.pids.append(child)
        self.assertTrue(wait_for(lambda: not alive(child)))
        self.assertEqual(um.wait_state("deskvigil.service", ActiveState="inactive")["ActiveState"], "inactive")


class Enablement(ManagerTestCase):
    def test_enable_disable_is_enabled(self):
        um = self.um
        path = um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
        link = os.path.join(um.units, "default.target.wants", "deskvigil.service")
        self.assertEqual(um.systemctl("is-enabled", "deskvigil.service").stdout, "disabled\n")
        enable = um.systemctl("enable", "deskvigil.service")
        self.assertEqual((enable.returncode, enable.stderr), (0, f"Created symlink {link} \u2192 {path}.\n"))
        self.assertEqual(os.readlink(link), path)
        self.assertEqual(um.systemctl("enable", "deskvigil.service").stderr, "")  # already enabled
        result = um.systemctl("is-enabled", "deskvigil.service")
        self.assertEqual((result.returncode, result.stdout), (0, "enabled\n"))
        self.assertEqual(um.show("deskvigil.service", "UnitFileState")["UnitFileState"], "enabled")
        disable = um.systemctl("disable", "deskvigil.service")
        self.assertEqual((disable.returncode, disable.stderr), (0, f'Removed "{link}".\n'))
        self.assertFalse(os.path.lexists(link))
        self.assertEqual(um.systemctl("is-enabled", "deskvigil.service").returncode, 1)

    def test_without_install_section_or_file(self):
        um = self.um
        um.write_unit("plain.service", "[Service]\nExecStart=/bin/true\n")
        self.assertEqual(um.systemctl("is-enabled", "plain.service").stdout, "static\n")
        self.assertIn("no installation config", um.systemctl("enable", "plain.service").stderr)
        for verb, message in (("enable", "Failed to enable unit: Unit file nothere.service does not exist."),
                              ("is-enabled", "Failed to get unit file state for nothere.service: "
                                             "No such file or directory")):
            result = um.systemctl(verb, "nothere.service")
            self.assertEqual((result.returncode, result.stderr.strip()), (1, message))

    def test_enable_now_starts(self):
        um = self.um
        um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
        um.systemctl("enable", "--now", "deskvigil.service", check=True)
        self.assertTrue(self.main_pid())
        um.systemctl("disable", "--now", "deskvigil.service", check=True)
        self.assertEqual(um.show("deskvigil.service", "ActiveState", "UnitFileState"),
                         {"ActiveState": "inactive", "UnitFileState": "disabled"})


class NoManager(ManagerTestCase):
    def test_manager_commands_fail_files_still_work(self):
        um = self.um
        um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
        for how in ("file", "environment"):
            with self.subTest(how=how):
                if how == "file":
                    um.set_no_manager(True)
                else:
                    um.set_no_manager(False)
                    um.env["DESKVIGIL_STANDIN_NO_MANAGER"] = "1"
                for args in (["daemon-reload"], ["start", "deskvigil.service"], ["stop", "deskvigil.service"],
                             ["show", "deskvigil.service", "-p", "MainPID"], ["is-active", "deskvigil.service"],
                             ["enable", "--now", "deskvigil.service"]):
                    result = um.systemctl(*args)
                    self.assertEqual((result.returncode, result.stdout, result.stderr.splitlines()[-1]),
                                     (1, "", NO_BUS), args)
                self.assertEqual(um.systemctl("is-enabled", "deskvigil.service").stdout, "enabled\n")
                um.systemctl("disable", "deskvigil.service", check=True)
                self.assertEqual(um.systemctl("is-enabled", "deskvigil.service").stdout, "disabled\n")
                self.assertIsNone(um.supervisor_pid())  # nothing was started
        self.assertFalse(os.path.exists(os.path.join(um.state, "manager.sock")))


class Refusals(unittest.TestCase):
    def test_refuses_without_state_or_user_scope(self):
        with UserManager() as um:
            env = dict(um.env)
            del env["DESKVIGIL_STANDIN_STATE"]
            result = subprocess.run(["systemctl", "--user", "start", "x.service"], env=env, capture_output=True,
                                    text=True, timeout=HANG)
            self.assertEqual(result.returncode, 1)
            self.assertIn("DESKVIGIL_STANDIN_STATE", result.stderr)
            result = subprocess.run(["systemctl", "start", "x.service"], env=um.env, capture_output=True,
                                    text=True, timeout=HANG)
            self.assertEqual(result.returncode, 1)
            self.assertIn("pass --user", result.stderr)
            self.assertEqual(um.systemctl("frobnicate").stderr, "Unknown command verb frobnicate.\n")
            self.assertEqual(um.systemctl("start").stderr, "Too few arguments.\n")
            self.assertIsNone(um.supervisor_pid())

    def test_hang_file(self):
        with UserManager() as um:
            um.hang("stop")
            with self.assertRaises(subprocess.TimeoutExpired):
                um.systemctl("stop", "x.service", timeout=0.5)
            self.assertEqual(um.systemctl("is-active", "x.service").returncode, 3)


class Cleanup(unittest.TestCase):
    def test_shutdown_kills_services_and_supervisor(self):
        um = UserManager()
        try:
            um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
            um.systemctl("start", "deskvigil.service", check=True)
            pid = int(um.show("deskvigil.service", "MainPID")["MainPID"])
            supervisor = um.supervisor_pid()
            self.assertTrue(alive(pid) and supervisor)
            um.systemctl("standin-shutdown", check=True)
            self.assertFalse(alive(pid))
            self.assertTrue(wait_for(lambda: not alive(supervisor)))
            self.assertEqual(um.systemctl("standin-shutdown").returncode, 0)  # none running: nothing to do
            self.assertIsNone(um.supervisor_pid())
        finally:
            um.close()

    def test_supervisor_ends_when_its_folder_goes(self):
        um = UserManager()
        try:
            um.write_unit("deskvigil.service", SERVICE.format(dir=um.dir))
            um.systemctl("start", "deskvigil.service", check=True)
            pid = int(um.show("deskvigil.service", "MainPID")["MainPID"])
            supervisor = um.supervisor_pid()
            shutil.rmtree(um.state)
            self.assertTrue(wait_for(lambda: not alive(supervisor)))
            self.assertFalse(alive(pid))
        finally:
            um.close()

    def test_concurrent_first_commands_share_one_supervisor(self):
        with UserManager() as um:
            runs = [subprocess.Popen(["systemctl", "--user", "is-active", "x.service"], env=um.env,
                                     stdout=subprocess.PIPE, text=True) for _ in range(4)]
            outs = [p.communicate(timeout=HANG)[0] for p in runs]
            self.assertEqual(outs, ["inactive\n"] * 4)
            supervisors = [pid for pid in os.listdir("/proc") if pid.isdigit() and self.supervises(pid, um.state)]
            self.assertEqual(len(supervisors), 1)

    @staticmethod
    def supervises(pid, state):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"--standin-supervise" not in f.read():
                    return False
            with open(f"/proc/{pid}/environ", "rb") as f:
                return f"DESKVIGIL_STANDIN_STATE={state}".encode() in f.read().split(b"\0")
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
