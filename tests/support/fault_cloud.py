"""A cloud stand-in that can also fail the way networks and busy APIs do (standard library only).

FaultCloud is a MockCloud whose scripted replies are Reply objects: a status and body with extra headers (a
Retry-After, say), or a fault instead of an answer — RESET (the head and half the body, then the connection is
closed), HANG (the request is read and never answered). `chooser`, when set, picks the reply for each request
instead of the script (the soak draws them at random).
"""
import threading
import time

from support.mock_cloud import MockCloud, _Handler

RESET = "reset"
HANG = "hang"


class Reply:
    def __init__(self, status=200, body=b"{}", headers=None, fault=None, delay=0.0):
        self.status, self.body, self.headers, self.fault, self.delay = status, body, headers or {}, fault, delay


class _FaultHandler(_Handler):
    def _choose(self, request):
        mock = self.server.mock
        return mock.chooser(request) if mock.chooser else (mock.script.pop(0) if mock.script else mock.fallback)

    def _serve(self):
        mock, request, reply = self._record(self._choose)
        if reply.fault == HANG:
            mock.released.wait(120)
            self.close_connection = True
            return
        if reply.delay:
            mock.released.wait(reply.delay)
        with mock.lock:
            request["answered"] = time.monotonic()
        try:
            self.send_response(reply.status, "Mock")
            self.send_header("Content-Type", "application/json")
            for name, value in reply.headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            if reply.fault == RESET:
                self.wfile.write(reply.body[: len(reply.body) // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.wfile.write(reply.body)
        except OSError:
            pass  # the client gave up (a cancelled dictation)

    do_GET = _serve
    do_POST = _serve


class FaultCloud(MockCloud):
    handler = _FaultHandler

    def __init__(self):
        super().__init__()
        self.fallback = Reply(500, b'{"error":{"code":500,"message":"no scripted reply","status":"INTERNAL"}}')
        self.chooser = None
        self.released = threading.Event()  # set at the end: held and hanging requests let go

    def push_reply(self, reply):
        with self.lock:
            self.script.append(reply)

    def __exit__(self, *exc):
        self.released.set()
        super().__exit__(*exc)
