"""A tiny scriptable HTTP service on 127.0.0.1 for the model-service fakes.

Each fake records every request (path, headers, JSON body) and answers from a
queue of scripted replies, falling back to a default reply.
"""
import json
import sys
import threading
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Optional


@dataclass
class Reply:
    """One scripted answer. `content` may be a str or a list of stream pieces."""

    content: Any = None
    status: int = 200
    error: Optional[str] = None
    tool_calls: Optional[list] = None
    usage: Optional[dict] = None
    delay: float = 0.0
    extra: dict = field(default_factory=dict)


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: Any


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that goes before it has read the whole reply (the model-service
        # check reads only the head) is no fault of the service: nothing to print.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError, ConnectionAbortedError)):
            return
        super().handle_error(request, client_address)


class FakeService:
    """Base: subclasses implement `handle(request, reply, handler)`."""

    def __init__(self, port: int = 0):
        self.requests: list[Request] = []
        self.replies: deque[Reply] = deque()
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out as separate writes: without this, Nagle's
            # algorithm and delayed ACKs add ~40 ms to every local round trip.
            disable_nagle_algorithm = True

            def log_message(self, *args):  # keep test output clean
                pass

            def _serve(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw.decode("utf-8", "replace")
                req = Request(method, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                with fake._lock:
                    fake.requests.append(req)
                    reply = fake.replies.popleft() if fake.replies else None
                if reply is not None and reply.delay:
                    threading.Event().wait(reply.delay)
                fake.handle(req, reply, self)

            def do_POST(self):
                self._serve("POST")

            def do_GET(self):
                self._serve("GET")

        self._server = _Server(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-service", daemon=True)

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def root(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def queue(self, *replies: Reply):
        with self._lock:
            self.replies.extend(replies)

    def reset(self):
        with self._lock:
            self.requests.clear()
            self.replies.clear()

    # -- helpers for subclasses -------------------------------------------------
    @staticmethod
    def send_json(handler, status: int, payload: Any):
        data = json.dumps(payload).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    @staticmethod
    def start_stream(handler, content_type: str):
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()

    @staticmethod
    def stream_chunk(handler, data: bytes):
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        handler.wfile.flush()

    @staticmethod
    def end_stream(handler):
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()

    def handle(self, request: Request, reply: Optional[Reply], handler):  # pragma: no cover
        raise NotImplementedError


def last_user_text(messages) -> str:
    for m in reversed(messages or []):
        if m.get("role") == "user":
            c = m.get("content")
            if isinstance(c, list):
                return " ".join(p.get("text", "") for p in c if isinstance(p, dict))
            return c or ""
    return ""


def pieces(content) -> list:
    """Split a reply into stream pieces: a list stays as given, text goes word by word."""
    if isinstance(content, list):
        return content
    words = (content or "").split(" ")
    return [w if i == 0 else " " + w for i, w in enumerate(words)]


def serve_until_stopped(description: str, make_service, add_arguments=None):
    """The command line of a fake, `python -m tests.fakes.<name> [--url-file F]
    [--port N]`: serve on 127.0.0.1 (port N, else a free one) until stopped
    (Ctrl-C or SIGTERM, status 0); the base URL goes to stdout and, once
    serving, to F (written whole: F appears only when it is complete).
    `make_service(args, port)` makes the service from the parsed arguments."""
    import argparse
    import os
    import signal

    parser = argparse.ArgumentParser(description=description, allow_abbrev=False)
    parser.add_argument("--url-file", help="write the base URL to this file once serving")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (default: a free one)")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    service = make_service(args, args.port).start()
    if args.url_file:
        with open(args.url_file + ".tmp", "w") as fh:
            fh.write(service.base_url)
        os.replace(args.url_file + ".tmp", args.url_file)
    print(service.base_url, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        stop.wait()
    except KeyboardInterrupt:
        pass
    service.stop()
