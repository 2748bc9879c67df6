"""A stand-in for the Codex app-server, for end-to-end tests: a WebSocket server
(RFC 6455, the subset the daemon speaks) on a Unix-domain socket. It answers
requests by method from a table the test controls, pushes notifications on
demand, and can go away and come back. Python standard library only."""
import base64
import hashlib
import json
import os
import socket
import struct
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def socket_path(codex_home):
    return os.path.join(codex_home, "app-server-control", "app-server-control.sock")


def frame(payload, opcode=1, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n <= 125:
        head += bytes([n])
    elif n <= 0xFFFF:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


class AppServer:
    """answers: method -> result object (or a callable taking params); a method
    missing from the table answers {}."""

    def __init__(self, codex_home, answers=None):
        self.path = socket_path(codex_home)
        self.answers = dict(answers or {})
        self.requests = []          # (method, params) in arrival order
        self.connections = 0
        self._lock = threading.Lock()
        self._clients = []
        self._listener = None
        self._thread = None

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.path)
        self._listener.listen(8)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Goes away: the listener and every open link are closed."""
        if self._listener:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
            self._listener = None
        with self._lock:
            for c in self._clients:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self._clients = []
        if os.path.exists(self.path):
            os.unlink(self.path)

    def notify(self, method, params):
        """Sends a notification on every open link."""
        data = frame(json.dumps({"method": method, "params": params}).encode())
        with self._lock:
            for c in list(self._clients):
                try:
                    c.sendall(data)
                except OSError:
                    pass

    def methods(self):
        with self._lock:
            return [m for m, _ in self.requests]

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            key = b""
            for line in request.split(b"\r\n"):
                if line.lower().startswith(b"sec-websocket-key:"):
                    key = line.split(b":", 1)[1].strip()
            accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            with self._lock:
                self.connections += 1
                self._clients.append(conn)
            while True:
                message = self._read_message(conn)
                if message is None:
                    return
                doc = json.loads(message)
                method = doc.get("method", "")
                with self._lock:
                    self.requests.append((method, doc.get("params")))
                if "id" not in doc:
                    continue
                answer = self.answers.get(method, {})
                if callable(answer):
                    answer = answer(doc.get("params") or {})
                reply = {"id": doc["id"]}
                if isinstance(answer, dict) and "__error__" in answer:
                    reply["error"] = answer["__error__"]
                else:
                    reply["result"] = answer
                conn.sendall(frame(json.dumps(reply).encode()))
        except OSError:
            return
        finally:
            with self._lock:
                if conn in self._clients:
                    self._clients.remove(conn)
            conn.close()

    @staticmethod
    def _read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read_message(self, conn):
        head = self._read_exact(conn, 2)
        if head is None:
            return None
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read_exact(conn, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read_exact(conn, 8))[0]
        mask = self._read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
        payload = bytearray(self._read_exact(conn, n) or b"")
        for i in range(len(payload)):
            payload[i] ^= mask[i % 4]
        return bytes(payload)


if __name__ == "__main__":
    # Standalone, for tests written in other languages:
    #   appserver_peer.py CODEX_HOME '{"method": result, ...}'
    # serves until it is terminated.
    import signal
    import sys
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    server = AppServer(sys.argv[1], json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}).start()
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    server.stop()
