"""A release repository of our own for end-to-end tests: tests/support/repository_server.py
on 127.0.0.1 over HTTPS, with a certificate issued by a test authority made here by the
OpenSSL command line.

    server = ReleaseServer(folder)        # started; server.close() stops it
    server.serve({path: answer, ...})     # what it answers from the next request on
    env = server.environment()            # DESKVIGIL_RELEASE_ORIGIN and _CA_FILE for the daemon

Answers are those of repository_server.py ("body", "body_base64", "body_file", "status",
"length", "cut", ...). Packages of the program's releases are made with tarfile below."""
import gzip
import io
import json
import os
import select
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(os.path.dirname(HERE), "support", "repository_server.py")
API = "/api/v1/repos/deskvigil/deskvigil_release"
RAW = "/deskvigil/deskvigil_release/raw/commit/"


class ReleaseServer:
    def __init__(self, folder):
        self.folder = folder
        self.routes = os.path.join(folder, "routes.json")
        self.log = os.path.join(folder, "requests.log")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=folder, timeout=30)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=deskvigil test authority")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(folder, "srv.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "1", "-extfile", "srv.ext")
        self.serve({})
        self.process = subprocess.Popen([sys.executable, SERVER, "--cert", "srv.pem", "--key", "srv.key",
                                         "--routes", self.routes, "--log", self.log],
                                        cwd=folder, stdout=subprocess.PIPE, text=True)
        if not select.select([self.process.stdout], [], [], 10)[0]:
            self.close()
            raise AssertionError("release server did not start")
        self.port = int(self.process.stdout.readline().split(":")[-1])
        self.origin = "https://127.0.0.1:%d" % self.port
        self.ca_file = os.path.join(folder, "ca.pem")

    def environment(self):
        return {"DESKVIGIL_RELEASE_ORIGIN": self.origin, "DESKVIGIL_RELEASE_CA_FILE": self.ca_file}

    def serve(self, routes):
        with open(self.routes + ".new", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes + ".new", self.routes)

    def requests(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()


# ---- packages ------------------------------------------------------------------------

def rebuilt(program, old, new):
    """The bytes of a built program with its version text `old` changed to `new` (as
    long) in place: it runs exactly as the build does and answers the other version. An
    optimised build holds the text once; a build without merged constants may hold copies."""
    assert len(old) == len(new)
    text = b"\x00" + old.encode() + b"\x00"
    assert program.count(text) >= 1, "the version text is not where it was"
    return program.replace(text, b"\x00" + new.encode() + b"\x00")


class Zeros(io.RawIOBase):
    """`size` zero bytes, read as a file."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n


def tar_gz(entries, level=1):
    """A .tar.gz of entries (TarInfo, bytes or a file object or None), fast to make."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=level, mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for info, body in entries:
                if isinstance(body, bytes):
                    body = io.BytesIO(body)
                tar.addfile(info, body)
    return out.getvalue()


def entry(name, size=0, kind=tarfile.REGTYPE, link="", mode=0o755):
    info = tarfile.TarInfo(name)
    info.size, info.type, info.linkname, info.mode = size, kind, link, mode
    return info


def file_entry(name, data):
    return entry(name, len(data)), data


def declared_only(name, size):
    """A tar whose one header declares `size` bytes and whose body ends right after it."""
    header = entry(name, size).tobuf(format=tarfile.GNU_FORMAT)
    return gzip.compress(header + bytes(1024), compresslevel=1, mtime=0)
