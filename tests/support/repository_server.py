#!/usr/bin/env python3
"""A release repository for the release clients' tests: an HTTPS server on
127.0.0.1 that answers each path as the test's route table says, and the ways
a real server or the network misbehaves.

usage: repository_server.py --cert PEM --key PEM --routes JSON --log FILE

The route table is read anew for every request, so a test may rewrite it
between requests. It maps a request target (path and query, as sent) to an
answer; a target not in it answers 404. An answer's members, all optional:

  status     the status code (200)
  headers    more header fields, {"Location": "/elsewhere"}
  body       the body as text, or body_base64 as Base64, or body_file: the
             bytes of that file, or fill: that many "x"
  length     "exact" (Content-Length of the body, the default), "none" (the
             body ends when the connection does), "chunked", or a number
             declared as Content-Length whatever the body holds
  pieces     the body is sent in this many pieces (1) ...
  delay_ms   ... with this pause before each piece after the first (0)
  endless    after the body, more bytes until the client goes away
  stall      after the body, nothing until the client goes away
  cut        the connection ends without TLS close_notify (and without the
             last chunk of a chunked body)

Every request target is appended to the log file before it is answered. The
server prints "listening on 127.0.0.1:PORT" once it accepts connections.
"""
import argparse
import base64
import http
import http.server
import json
import socket
import ssl
import sys
import threading
import time

# A client that stops reading is noticed within this bound at the latest.
IDLE_SECONDS = 30
# Endless bodies stop here even if someone keeps reading.
ENDLESS_LIMIT = 256 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.log_lock, open(server.log_path, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        with open(server.routes_path, encoding="utf-8") as f:
            routes = json.load(f)
        answer = routes.get(self.path, {"status": 404, "body": "not found\n"})
        try:
            self.answer(answer)
        except (OSError, ssl.SSLError):
            return  # the client went away
        finally:
            self.close_connection = True
        if not answer.get("cut"):
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass

    def answer(self, a):
        status = a.get("status", 200)
        if "body_base64" in a:
            body = base64.b64decode(a["body_base64"])
        elif "body_file" in a:
            with open(a["body_file"], "rb") as f:
                body = f.read()
        elif "fill" in a:
            body = b"x" * a["fill"]
        else:
            body = a.get("body", "").encode()
        length = a.get("length", "exact")
        chunked = length == "chunked"
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        head = ["HTTP/1.1 %d %s" % (status, reason), "Connection: close"]
        if length == "exact":
            head.append("Content-Length: %d" % len(body))
        elif isinstance(length, int):
            head.append("Content-Length: %d" % length)
        elif chunked:
            head.append("Transfer-Encoding: chunked")
        for name, value in a.get("headers", {}).items():
            head.append("%s: %s" % (name, value))
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode())

        def send(data):
            if not data:
                return
            if chunked:
                data = b"%x\r\n%s\r\n" % (len(data), data)
            self.wfile.write(data)

        pieces = max(1, a.get("pieces", 1))
        step = -(-len(body) // pieces) if body else 0
        for i in range(pieces):
            if i > 0 and a.get("delay_ms"):
                time.sleep(a["delay_ms"] / 1000)
            send(body[i * step:(i + 1) * step])
        if a.get("endless"):
            sent = 0
            while sent < ENDLESS_LIMIT:
                send(b"y" * 16384)
                sent += 16384
        if a.get("stall"):
            self.connection.settimeout(IDLE_SECONDS)
            try:
                while self.connection.recv(4096):
                    pass
            except (OSError, ssl.SSLError):
                pass
            return
        if chunked and not a.get("cut"):
            self.wfile.write(b"0\r\n\r\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so that a client
        # that refuses the certificate does not hold up the others.
        request.settimeout(IDLE_SECONDS)
        # Head and body go out as separate writes; Nagle's algorithm would hold
        # the second until the first is acknowledged.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            # Without unwrap: no close_notify unless the handler sent it.
            tls.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.context = context
    server.routes_path = args.routes
    server.log_path = args.log
    server.log_lock = threading.Lock()
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
