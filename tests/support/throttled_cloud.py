"""MockCloud behind a slow uplink, for benchmarks of what an upload costs (Python standard library only).

    cloud = ThrottledCloud(bytes_per_s=125_000, round_trip_s=0.040).__enter__()
    cloud.bytes_per_s = 625_000    # may change between requests

Records and answers as MockCloud does, but each request first waits half the round trip (its way here), its body is
read through a token bucket at `bytes_per_s` (None: as fast as it comes), and its reply waits the other half (the
way back) before any delay of its own. A recorded request's `arrived` and `answered` span what the uplink cost it.
"""
import time

from support.mock_cloud import MockCloud, _Handler

# The bucket holds one chunk: a body starts at the full rate at once, with no burst beyond it.
CHUNK = 4096


class _ThrottledHandler(_Handler):
    def _read_body(self, length):
        cloud = self.server.mock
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
        return b"".join(parts)


class ThrottledCloud(MockCloud):
    handler = _ThrottledHandler

    def __init__(self, bytes_per_s=None, round_trip_s=0.0):
        super().__init__()
        self.bytes_per_s = bytes_per_s
        self.round_trip_s = round_trip_s

    def reply_for(self, request):
        status, body, delay = super().reply_for(request)
        return status, body, delay + self.round_trip_s / 2
