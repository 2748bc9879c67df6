"""A user service manager for tests: the stand-in `systemctl` (and `systemd-run`) of
tools/systemctl first on PATH, with its state, the unit folder and a home of the test's own. No real
service manager is ever started or asked.

    with UserManager() as um:
        run(..., env=um.env)             # the program sees `systemctl` on PATH
        um.show("deskvigil.service")     # {"ActiveState": "active", ...}

`env` holds PATH, HOME, XDG_CONFIG_HOME (units in `units`), DESKVIGIL_STANDIN_STATE
and short restart and stop times. Leaving the block shuts the stand-in's supervisor
down, which kills what it started, and removes the folder."""
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "systemctl", "systemctl")
HANG = 10  # seconds: only a hang takes this long


def wait_for(predicate, timeout=HANG, step=0.02):
    """Polls predicate until it answers something true or the time is up; answers its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def alive(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


class UserManager:
    def __init__(self, restart_sec="0.05", stop_timeout_sec="2", no_manager=False):
        self.dir = tempfile.mkdtemp(prefix="dv-standin-")
        self.bin = os.path.join(self.dir, "bin")
        self.home = os.path.join(self.dir, "home")
        self.state = os.path.join(self.dir, "state")
        self.units = os.path.join(self.home, ".config", "systemd", "user")
        for d in (self.bin, self.units, self.state):
            os.makedirs(d)
        for tool in ("systemctl", "systemd-run"):
            os.symlink(STANDIN, os.path.join(self.bin, tool))
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", ""), HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"), DESKVIGIL_STANDIN_STATE=self.state)
        for name, value in (("DESKVIGIL_STANDIN_RESTART_SEC", restart_sec),
                            ("DESKVIGIL_STANDIN_STOP_TIMEOUT_SEC", stop_timeout_sec)):
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        if no_manager:
            self.set_no_manager(True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Shuts the supervisor down (its services die with it) and removes everything."""
        pid = self.supervisor_pid()
        self.systemctl("standin-shutdown", check=True)
        if pid and not wait_for(lambda: not alive(pid)):
            raise AssertionError(f"the stand-in's supervisor {pid} outlived its shutdown")
        shutil.rmtree(self.dir, ignore_errors=True)

    def set_no_manager(self, on):
        path = os.path.join(self.state, "no-manager")
        if on:
            open(path, "w").close()
        elif os.path.exists(path):
            os.unlink(path)

    def hang(self, *verbs):
        """The named commands never answer from now on."""
        with open(os.path.join(self.state, "hang"), "w") as f:
            f.write("\n".join(verbs) + "\n")

    def reach_from_services(self, **extra):
        """Sets the manager's environment so that its services' own `systemctl` and
        `systemd-run` are the stand-in too, with `extra` variables beside."""
        env = dict(extra, PATH=os.pathsep.join([self.bin, "/usr/local/bin", "/usr/bin", "/bin"]),
                   DESKVIGIL_STANDIN_STATE=self.state)
        self.systemctl("set-environment", *("%s=%s" % kv for kv in env.items()), check=True)

    def supervisor_pid(self):
        try:
            with open(os.path.join(self.state, "supervisor.pid")) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return None
        return pid if alive(pid) else None

    def write_unit(self, name, text):
        path = os.path.join(self.units, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def systemctl(self, *args, check=False, timeout=HANG):
        result = subprocess.run(["systemctl", "--user", *args], env=self.env, capture_output=True, text=True,
                                errors="surrogateescape", timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"systemctl {' '.join(args)}: exit {result.returncode}: {result.stderr}")
        return result

    def run(self, *args, timeout=HANG):
        """systemd-run --user ARGS."""
        return subprocess.run(["systemd-run", "--user", *args], env=self.env, capture_output=True, text=True,
                              errors="surrogateescape", timeout=timeout)

    def show(self, unit, *props):
        """The unit's properties (all of them when none are named)."""
        args = ["show", unit] + [f"--property={p}" for p in props]
        out = self.systemctl(*args, check=True).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait_state(self, unit, **want):
        """Waits until the unit shows the wanted properties; answers the last ones seen."""
        seen = {}

        def matches():
            seen.update(self.show(unit, *want))
            return all(seen.get(k) == v for k, v in want.items())

        wait_for(matches)
        return seen

    def log(self, unit):
        try:
            with open(os.path.join(self.state, "logs", unit + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
