"""The stand-in `systemctl --user` of tools/systemctl, which the installation tests
control their unit with: its reading of unit files against systemd's documented
rules (and, where systemd-analyze can tell, against systemd itself), and its
manager: start, stop, restart on failure, escalation to SIGKILL, no manager,
transient units of systemd-run, and that nothing it starts outlives a test."""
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


# A program for systemd-run that records its process id and arguments (one a line)
# and waits; {dir} is the test's folder, {tag} tells runs apart.
RECORDER = ["/bin/sh", "-c", "echo $$$$ > {dir}/{tag}.pid; printf '%s\\n' \"$$@\" > {dir}/{tag}.args; exec sleep 300",
            "recorder"]
# An ExecStopPost= that records how the unit ended, and one that starts the login unit again.
RECORD_END = "ExecStopPost=/bin/sh -c 'echo $$SERVICE_RESULT $$EXIT_CODE $$EXIT_STATUS >> {dir}/{tag}.end'"
START_LOGIN = "ExecStopPost=systemctl --user --no-block start deskvigil.service"


class TransientUnits(ManagerTestCase):
    def setUp(self):
        super().setUp()
        self.um.write_unit("deskvigil.service", SERVICE.format(dir=self.um.dir))

    def launch(self, tag, *options, args=(), program=None):
        program = program or [w.format(dir=self.um.dir, tag=tag) for w in RECORDER]
        result = self.um.run(f"--unit=dv-{tag}", *options, *program, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, f"Running as unit: dv-{tag}.service\n")
        self.assertTrue(wait_for(lambda: self.read(f"{tag}.pid").strip()))
        pid = int(self.read(f"{tag}.pid"))
        self.pids.append(pid)
        return pid

    def gone(self, tag):
        return self.um.show(f"dv-{tag}.service", "LoadState")["LoadState"] == "not-found"

    def test_runs_as_a_unit_outside_the_caller(self):
        um = self.um
        pid = self.launch("a", "--collect", args=["home with blanks", "-x", "a$$b", ""])
        # The manager started it: a session and group of its own, not the caller's child.
        self.assertEqual((os.getsid(pid), os.getpgid(pid)), (pid, pid))
        self.assertNotEqual(os.getpgid(pid), os.getpgid(0))
        with open(f"/proc/{pid}/stat") as f:
            self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), um.supervisor_pid())  # its parent
        self.assertEqual(self.read("a.args"), "home with blanks\n-x\na$b\n\n")
        shown = um.show("dv-a.service", "ActiveState", "MainPID", "UnitFileState", "FragmentPath", "ExecStart")
        self.assertEqual((shown["ActiveState"], shown["MainPID"], shown["UnitFileState"], shown["FragmentPath"]),
                         ("active", str(pid), "transient", ""))
        self.assertIn("path=/bin/sh ;", shown["ExecStart"])
        # A second unit of the same name is refused while the first is loaded.
        again = um.run("--unit=dv-a", "/bin/true")
        self.assertEqual(again.returncode, 1)
        self.assertIn("Unit dv-a.service was already loaded or has a fragment file.", again.stderr)
        stop = um.systemctl("stop", "dv-a.service")
        self.assertEqual((stop.returncode, stop.stderr), (0, ""))
        self.assertFalse(alive(pid))
        # Stopped and collected: the manager no longer knows it, and the name is free again.
        self.assertTrue(self.gone("a"))
        self.assertEqual(um.systemctl("stop", "dv-a.service").returncode, 5)
        result = um.systemctl("reset-failed", "dv-a.service")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "Failed to reset failed state of unit dv-a.service: Unit dv-a.service not loaded.\n"))
        os.unlink(os.path.join(um.dir, "a.pid"))
        self.launch("a", "--collect")

    def test_exec_stop_post_runs_however_the_program_ends(self):
        # (how the program ends, what ExecStopPost= is told). The program waits on a
        # FIFO, then exits with the status its case gives.
        cases = [
            ("exit 0", "success exited 0"),
            ("exit 3", "exit-code exited 3"),
            ("kill -KILL", "signal killed KILL"),
            ("systemctl stop", "success killed TERM"),
        ]
        um = self.um
        for i, (end, told) in enumerate(cases):
            tag = f"post{i}"
            with self.subTest(end=end):
                go = os.path.join(um.dir, f"{tag}.go")
                os.mkfifo(go)
                status = end if end.startswith("exit") else "exit 0"
                program = ["/bin/sh", "-c", f"echo $$$$ > {um.dir}/{tag}.pid; read line < {go}; {status}"]
                pid = self.launch(tag, "--collect", "-p", RECORD_END.format(dir=um.dir, tag=tag), "-p", START_LOGIN,
                                  program=program)
                # Nothing runs before the program has ended.
                self.assertEqual(um.show("deskvigil.service", "ActiveState")["ActiveState"], "inactive")
                self.assertEqual(self.read(f"{tag}.end"), "")
                if end.startswith("exit"):
                    with open(go, "w") as f:
                        f.write("\n")
                elif end == "kill -KILL":
                    os.kill(pid, signal.SIGKILL)
                else:
                    um.systemctl("stop", f"dv-{tag}.service", check=True)
                    self.assertEqual(self.read(f"{tag}.end"), told + "\n")  # the stop waited for it
                self.assertTrue(wait_for(lambda: self.read(f"{tag}.end")))
                self.assertEqual(self.read(f"{tag}.end"), told + "\n")
                shown = um.wait_state("deskvigil.service", ActiveState="active")
                self.assertEqual(shown["ActiveState"], "active")
                self.main_pid()
                self.assertTrue(wait_for(lambda: self.gone(tag)))
                um.systemctl("stop", "deskvigil.service", check=True)

    def test_runtime_max_sec_and_collect(self):
        um = self.um
        # (tag, --collect)
        for tag, collect in (("limited", True), ("kept", False)):
            with self.subTest(collect=collect):
                options = ["--collect"] if collect else []
                pid = self.launch(tag, *options, "-p", "RuntimeMaxSec=300ms",
                                  "-p", RECORD_END.format(dir=um.dir, tag=tag))
                self.assertTrue(wait_for(lambda: self.read(f"{tag}.end")))
                self.assertEqual(self.read(f"{tag}.end"), "timeout killed TERM\n")
                self.assertTrue(wait_for(lambda: not alive(pid)))
                if collect:
                    self.assertTrue(wait_for(lambda: self.gone(tag)))
                    continue
                # Without --collect a failed unit stays until its failure is reset.
                shown = um.wait_state(f"dv-{tag}.service", ActiveState="failed")
                self.assertEqual((shown["ActiveState"], um.show(f"dv-{tag}.service", "Result")["Result"]),
                                 ("failed", "timeout"))
                um.systemctl("reset-failed", f"dv-{tag}.service", check=True)
                self.assertTrue(self.gone(tag))
        # A unit that ends well is unloaded even without --collect.
        result = um.run("--unit=dv-quick", "/bin/true")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(wait_for(lambda: self.gone("quick")))

    def test_program_that_cannot_run(self):
        um = self.um
        missing = os.path.join(um.dir, "missing")
        # Type=simple (the default): the start succeeds and the unit fails with 203.
        result = um.run("--unit=dv-simple", missing)
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = um.wait_state("dv-simple.service", ActiveState="failed")
        self.assertEqual((shown["ActiveState"], um.show("dv-simple.service", "ExecMainStatus")["ExecMainStatus"]),
                         ("failed", "203"))
        result = um.run("--unit=dv-exec", "-p", "Type=exec", missing)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Job for dv-exec.service failed", result.stderr)

    def test_refused_command_lines(self):
        um = self.um
        # (arguments after `systemd-run --user`, a part of the message)
        cases = [
            (["--unit=deskvigil", "/bin/true"], "Unit deskvigil.service was already loaded or has a fragment file."),
            (["--scope", "/bin/true"], "the option --scope is not served"),
            (["-p", "Restart=always", "/bin/true"], "the property Restart= is not served"),
            (["-p", "RuntimeMaxSec=soon", "/bin/true"], "bad time span"),
            (["-p", "ExecStopPost=/bin/echo 'open", "/bin/true"], "unbalanced quoting"),
            (["--unit=x.scope", "/bin/true"], "serves .service units only"),
            (["no-such-program-here"], "Failed to find executable no-such-program-here"),
            (["/bin/echo", "$HOME"], "expands no variables"),
            ([], "Command line to execute required."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = um.run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
        result = subprocess.run(["systemd-run", "/bin/true"], env=um.env, capture_output=True, text=True,
                                timeout=HANG)
        self.assertEqual(result.returncode, 1)
        self.assertIn("pass --user", result.stderr)
        um.set_no_manager(True)
        self.assertEqual(um.run("/bin/true").stderr.splitlines()[-1], NO_BUS)

    def test_no_block_start(self):
        um = self.um
        result = um.systemctl("--no-block", "start", "deskvigil.service")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(um.wait_state("deskvigil.service", ActiveState="active")["ActiveState"], "active")
        self.main_pid()
        result = um.systemctl("--no-block", "start", "nothere.service")
        self.assertEqual((result.returncode, result.stderr.strip()),
                         (5, "Failed to start nothere.service: Unit nothere.service not found."))
        self.assertIn("--no-block is served for", um.systemctl("--no-block", "show", "deskvigil.service").stderr)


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
