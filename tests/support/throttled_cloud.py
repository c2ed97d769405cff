"""MockCloud behind a slow uplink, for benchmarks of what an upload costs (Python standard library only).

    cloud = ThrottledCloud(bytes_per_s=125_000, round_trip_s=0.040).__enter__()
    cloud.bytes_per_s = 625_000    # may change between requests

Records and answers as MockCloud does, but each request first waits half the round trip (its way here), its body is
read through a token bucket at `bytes_per_s` (None: as fast as it comes), and its reply waits the other half (the
way back) before any delay of its own. A recorded request's `arrived` and `answered` span what the uplink cost it.

A client may give up on a slow upload while the bytes it had already handed to the system are still being read:
such a request is recorded with `client_left` true and gets no scripted reply (one meant for a later request would
be spent on nobody). busy() tells whether a body is still being read.
"""
import socket
import threading
import time

from support.mock_cloud import MockCloud, _Handler

# The bucket holds one chunk: a body starts at the full rate at once, with no burst beyond it.
CHUNK = 4096


class _ThrottledHandler(_Handler):
    def _read_body(self, length):
        cloud = self.server.mock
        with cloud.lock:
            cloud.reading += 1
        try:
            time.sleep(cloud.round_trip_s / 2)
            rate = cloud.bytes_per_s
            parts = []
            started = time.monotonic()
            taken = 0
            while taken < length:
                chunk = self.rfile.read(min(CHUNK, length - taken))
                if not chunk:
                    break
                parts.append(chunk)
                taken += len(chunk)
                if rate:
                    pause = started + taken / rate - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
            cloud.local.client_left = taken < length or self._peer_closed()
            return b"".join(parts)
        finally:
            with cloud.lock:
                cloud.reading -= 1

    def _peer_closed(self):
        try:
            return self.connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False  # nothing more to read, and the connection is still open
        except OSError:
            return True


class ThrottledCloud(MockCloud):
    handler = _ThrottledHandler

    def __init__(self, bytes_per_s=None, round_trip_s=0.0):
        super().__init__()
        self.bytes_per_s = bytes_per_s
        self.round_trip_s = round_trip_s
        self.reading = 0
        self.local = threading.local()  # what a handler found out about its request, read in its own thread

    def reply_for(self, request):
        request["client_left"] = getattr(self.local, "client_left", False)
        if request["client_left"]:
            return 400, b"the client left before its body had been read", 0
        status, body, delay = self.answer(request)
        return status, body, delay + self.round_trip_s / 2

    def answer(self, request):
        """(status, body, delay) for a request whose client is still there: MockCloud's scripted reply, unless a
        subclass chooses otherwise. Called with the lock held."""
        return MockCloud.reply_for(self, request)

    def busy(self):
        with self.lock:
            return self.reading > 0
