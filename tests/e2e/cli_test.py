"""The command line as a user meets it: dispatch, usage text, version, exit statuses."""
import os
import subprocess
import unittest

BIN = os.environ.get("DESKVIGIL_BIN", "build/deskvigil")

USAGE = "\n".join([
    "DeskVigil \u2014 local hooks, remote sources and USB devices",
    "Usage: deskvigil [daemon] [options]",
    "       deskvigil install [--skip-hooks] [--providers codex,claude] [--replace-hooks]",
    "       deskvigil configure-hooks [--providers codex,claude] [--replace-hooks]",
    "       deskvigil configure-service",
    "       deskvigil hook --provider codex|claude [--endpoint URL]",
    "       deskvigil statusline [--original command]",
    "       deskvigil version",
    "Daemon options:",
    " -config PATH          Node configuration (default ~/.deskvigil/config.json)",
    " -listen ADDRESS       Web panel (default 127.0.0.1:8765)",
    " -remote-listen ADDRESS Remote HTTPS (default 0.0.0.0:8766)",
    " -hook-listen ADDRESS   Windows loopback hooks (default 127.0.0.1:8768)",
    " -device-ports PORTS    Selected serial ports; default uses saved selection (none initially)",
    " -devices-enabled BOOL Enable local devices (default true)",
    " -session-timeout TIME  Override configured session inactivity timeout (default 5m)",
    " -log-level LEVEL      debug, info, warn, error",
    " -log-file PATH        Private runtime log",
    " -background           Detach Windows console",
    "All nodes and firmware must use protocol 2. Proxy mode was removed.",
]) + "\n"


def run(*args):
    return subprocess.run([BIN, *args], capture_output=True, timeout=10, stdin=subprocess.DEVNULL)


class CommandLine(unittest.TestCase):
    def test_version_forms(self):
        for arg in ("version", "-version", "--version"):
            with self.subTest(arg=arg):
                r = run(arg)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"0.7.3\n")
                self.assertEqual(r.stderr, b"")

    def test_help_forms_print_the_usage_text_exactly(self):
        for arg in ("-h", "help", "--help"):
            with self.subTest(arg=arg):
                r = run(arg)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout.decode("utf-8"), USAGE)


if __name__ == "__main__":
    unittest.main()
