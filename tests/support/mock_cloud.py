"""A recording stand-in for a cloud API (Python standard library only), for suites that drive the real binary.

MockCloud() listens on 127.0.0.1 (port 0), records every request (method, path, headers, body, and `at`, the
time.monotonic() at which its body had arrived; `arrived` and `answered`, the instants its head was read and its
reply sent) and answers with the scripted replies in order (then a default); a reply may be held back for a while
first, to keep a request in flight. Use as a context manager; `base_url` goes into the binary's
TARNWICK_*_BASE_URL variable. A subclass may choose replies by what was asked (reply_for) or read bodies its own way
(a handler class whose _read_body is its own).
"""
import http.server
import threading
import time


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep the test output clean
        pass

    def _read_body(self, length):
        return self.rfile.read(length) if length else b""

    def _record(self, choose):
        """Reads the request, records it and picks its reply with `choose(request)`, under the mock's lock."""
        arrived = time.monotonic()
        body = self._read_body(int(self.headers.get("Content-Length") or 0))
        mock = self.server.mock
        with mock.lock:
            request = {"method": self.command, "path": self.path,
                       "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body,
                       "at": time.monotonic(), "arrived": arrived, "answered": None}
            mock.requests.append(request)
            return mock, request, choose(request)

    def _serve(self):
        mock, request, (status, reply, delay) = self._record(self.server.mock.reply_for)
        if delay:
            time.sleep(delay)
        with mock.lock:  # stamped before the reply goes, so that a client that has it finds the stamp
            request["answered"] = time.monotonic()
        try:
            self.send_response(status, "Mock")
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up on the request (a cancelled dictation): nothing left to answer

    do_GET = _serve
    do_POST = _serve


class MockCloud:
    handler = _Handler

    def __init__(self):
        self.requests = []
        self.script = []
        self.default = (500, b"no scripted reply left", 0)
        self.lock = threading.Lock()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.handler)
        self.server.daemon_threads = True
        self.server.mock = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def push(self, status, body: bytes, delay=0.0):
        """Queues a reply; it is sent `delay` seconds after its request has arrived."""
        with self.lock:
            self.script.append((status, body, delay))

    def reply_for(self, request):
        """(status, body, delay) for `request`, called with the lock held: the next scripted reply, else the
        default."""
        return self.script.pop(0) if self.script else self.default

    def received(self):
        with self.lock:
            return list(self.requests)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
