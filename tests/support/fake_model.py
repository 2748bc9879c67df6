#!/usr/bin/env python3
"""A model of our own for running the real Codex offline: a streaming
Responses-API server (POST /v1/responses, server-sent events) on 127.0.0.1.
Python standard library only.

Each request is answered from what it holds, so a retried request gets the same
answer:
  - a request for structured output (text.format of type json_schema: Codex's
    automatic review of an approval request) gets the verdict `review`;
  - in a "tool" turn, a request without a function_call_output gets one
    exec_command call running `command` (asking to run outside the sandbox when
    `escalate` is set, which is what makes Codex ask for approval);
  - anything else gets the plain message `text`.

With `delay`, every message stops after its first piece for that many seconds,
or until release(): a test sees the agent while the model answers, or interrupts
it there. The function call is never held.

Every request is kept in `requests` as {"path", "headers" (lower-case names),
"body" (the parsed JSON)}; any other path answers 404.

usage: fake_model.py [--port N] [--tool COMMAND] [--escalate] [--delay SECONDS]
"""
import argparse
import http.server
import json
import threading

CALL_ID = "call_1"
ALLOW = {"outcome": "allow", "risk_level": "low", "user_authorization": "high",
         "rationale": "The user asked for this command."}


def is_review(body):
    """Whether a request asks for structured output: Codex's review of an approval."""
    return ((body.get("text") or {}).get("format") or {}).get("type") == "json_schema"


class FakeModel:
    """The answers follow the attributes reply, command, text, escalate, delay and
    review, which a test may change between turns."""

    def __init__(self, reply="text", command="echo hi", text="Done.", escalate=False, delay=None,
                 review=None, port=0):
        if reply not in ("text", "tool"):
            raise ValueError("reply is text or tool")
        self.reply, self.command, self.text, self.escalate = reply, command, text, escalate
        self.delay = delay
        self.review = dict(ALLOW if review is None else review)
        self.requests = []
        self._port = port
        self._lock = threading.Condition()
        self._held = []          # (kind, event) of the messages stopped now
        self._responses = 0
        self._stopped = False
        self._server = None
        self._thread = None

    # ---- life cycle -------------------------------------------------------
    def start(self):
        owner = self

        class Handler(_Handler):
            model = owner
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", self._port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        with self._lock:
            self._stopped = True
        self.release()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/v1" % self.port

    # ---- holding answers --------------------------------------------------
    def wait_held(self, timeout=10):
        """The kind ("text" or "review") of a message held now, waiting up to
        `timeout` seconds for one; None when there is none."""
        with self._lock:
            self._lock.wait_for(lambda: self._held, timeout)
            return self._held[0][0] if self._held else None

    def release(self):
        """Lets every held message go on."""
        with self._lock:
            for _, event in self._held:
                event.set()
            self._held = []
            self._lock.notify_all()

    def _hold(self, kind):
        if self.delay is None:
            return
        event = threading.Event()
        with self._lock:
            if self._stopped:
                return
            self._held.append((kind, event))
            self._lock.notify_all()
        event.wait(self.delay)
        with self._lock:
            self._held = [h for h in self._held if h[1] is not event]

    # ---- answers ----------------------------------------------------------
    def answer(self, body):
        """The events that answer one request, as (kind, events before the hold,
        events after it)."""
        with self._lock:
            self._responses += 1
            n = self._responses
        response_id = "resp_%d" % n
        calls = {item.get("call_id") for item in body.get("input", [])
                 if isinstance(item, dict) and item.get("type") == "function_call_output"}
        if is_review(body):
            kind, text = "review", json.dumps(self.review)
        elif self.reply == "tool" and CALL_ID not in calls:
            arguments = {"cmd": self.command}
            if self.escalate:
                arguments.update(sandbox_permissions="require_escalated",
                                 justification="Run the command outside the sandbox?")
            item = {"type": "function_call", "id": "fc_%d" % n, "call_id": CALL_ID, "name": "exec_command",
                    "arguments": json.dumps(arguments), "status": "completed"}
            return "tool", [_created(response_id),
                            {"type": "response.output_item.added", "output_index": 0, "item": item},
                            {"type": "response.output_item.done", "output_index": 0, "item": item},
                            _completed(response_id)], []
        else:
            kind, text = "text", self.text
        item_id = "msg_%d" % n
        message = {"type": "message", "id": item_id, "role": "assistant", "status": "in_progress", "content": []}
        half = len(text) // 2
        before = [_created(response_id),
                  {"type": "response.output_item.added", "output_index": 0, "item": message},
                  {"type": "response.output_text.delta", "item_id": item_id, "output_index": 0,
                   "content_index": 0, "delta": text[:half]}]
        done = dict(message, status="completed",
                    content=[{"type": "output_text", "text": text, "annotations": []}])
        after = [{"type": "response.output_text.delta", "item_id": item_id, "output_index": 0,
                  "content_index": 0, "delta": text[half:]},
                 {"type": "response.output_item.done", "output_index": 0, "item": done},
                 _completed(response_id)]
        return kind, before, after


def _created(response_id):
    return {"type": "response.created", "response": {"id": response_id, "status": "in_progress"}}


def _completed(response_id):
    return {"type": "response.completed", "response": {"id": response_id, "status": "completed", "usage": {
        "input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
        "output_tokens": 5, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}}}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    model = None

    def log_message(self, *args):
        pass

    def _not_found(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self._not_found()

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path.rstrip("/") != "/v1/responses":
            self._not_found()
            return
        try:
            body = json.loads(raw)
        except ValueError:
            self.send_error(400)
            return
        with self.model._lock:
            self.model.requests.append({"path": self.path, "body": body,
                                        "headers": {k.lower(): v for k, v in self.headers.items()}})
        kind, before, after = self.model.answer(body)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self._events(before)
            if after:
                self.model._hold(kind)
                self._events(after)
        except OSError:
            pass  # the agent went away (an interrupted turn)

    def _events(self, events):
        for event in events:
            self.wfile.write(("event: %s\ndata: %s\n\n" % (event["type"], json.dumps(event))).encode())
        self.wfile.flush()


def main():
    parser = argparse.ArgumentParser(description="A streaming Responses-API server on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tool", metavar="COMMAND", help="answer with one exec_command call first")
    parser.add_argument("--escalate", action="store_true", help="the call asks to run outside the sandbox")
    parser.add_argument("--delay", type=float, help="hold every message this many seconds")
    args = parser.parse_args()
    model = FakeModel(reply="tool" if args.tool else "text", command=args.tool or "echo hi",
                      escalate=args.escalate, delay=args.delay, port=args.port).start()
    print("listening on %s" % model.base_url, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        model.stop()


if __name__ == "__main__":
    main()
