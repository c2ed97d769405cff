"""Load and slow listeners against the real binary: 2,000 requests over 200 concurrent connections while 50 event
streams stay open, every reply exact; a listener that stops reading is cut off after falling behind while another
keeps receiving."""
import json
import socket
import threading
import unittest

from support import harness

MANIFEST_PATH = "/manifest.json"


def read_reply(s):
    chunks = []
    while True:
        data = s.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


EVENT_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              b"Connection: keep-alive\r\n\r\n")


def open_stream(rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", harness.PORT))
    s.sendall(b"GET /api/events HTTP/1.1\r\n\r\n")
    assert harness.read_exactly(s, len(EVENT_HEAD)) == EVENT_HEAD
    return s


def post_config(record):
    body = json.dumps(record, separators=(",", ":")).encode()
    return harness.http_raw(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body,
                            timeout=30)


class ServerLoadTest(unittest.TestCase):
    def setUp(self):
        if not harness.port_is_free():
            harness.skip("port 19842 is taken by another process")
        self.app = harness.TarnwickProcess().start()
        self.config_reply = harness.http_raw(b"GET /api/config HTTP/1.1\r\n\r\n")
        self.manifest_reply = harness.http_raw(f"GET {MANIFEST_PATH} HTTP/1.1\r\n\r\n".encode())
        self.assertTrue(self.config_reply.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.record = json.loads(self.config_reply.split(b"\r\n\r\n", 1)[1])

    def tearDown(self):
        self.app.__exit__(None, None, None)

    def test_two_thousand_requests_over_two_hundred_connections_with_fifty_streams(self):
        streams = [open_stream() for _ in range(50)]
        failures = []
        lock = threading.Lock()

        def worker(index):
            for i in range(10):  # 200 workers x 10 = 2,000 requests, one connection each
                manifest = (index + i) % 2 == 0
                request = (f"GET {MANIFEST_PATH} HTTP/1.1\r\n\r\n" if manifest
                           else "GET /api/config HTTP/1.1\r\nHost: localhost:19842\r\n\r\n").encode()
                expected = self.manifest_reply if manifest else self.config_reply
                try:
                    got = harness.http_raw(request, timeout=30)
                except OSError as e:
                    got = repr(e).encode()
                if got != expected:
                    with lock:
                        failures.append((index, i, got[:80]))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertFalse(any(t.is_alive() for t in threads), "workers did not finish")
        self.assertEqual(failures, [])

        # Every stream is still live and gets the next message.
        self.assertEqual(post_config(dict(self.record, hotkey_preset="ctrl"))[:15], b"HTTP/1.1 200 OK")
        frame = b"data: config:ctrl\n\n"
        for s in streams:
            with s:
                self.assertEqual(harness.read_exactly(s, len(frame)), frame)

    def test_stalled_listener_ends_after_forty_messages_while_another_goes_on(self):
        stalled = open_stream(rcvbuf=2048)
        reader = open_stream()
        received = []

        def read_all():
            received.append(read_reply(reader))

        reading = threading.Thread(target=read_all)
        reading.start()
        presets = [f"p{n:02d}-" + "x" * (1 << 20) for n in range(40)]  # beyond what socket buffers hold
        for preset in presets:
            self.assertEqual(post_config(dict(self.record, hotkey_preset=preset))[:15], b"HTTP/1.1 200 OK")

        # The stalled listener now reads: what was under way before it fell behind, then the end of the stream.
        with stalled:
            data = read_reply(stalled)
        frames = [f for f in data.split(b"\n\n") if f]
        self.assertLess(len(frames), 40)
        for frame, preset in zip(frames, presets):
            self.assertEqual(frame, b"data: config:" + preset.encode())

        # The other listener got all forty and is still open: end it from this side.
        post_config(dict(self.record, hotkey_preset="last"))
        reader.shutdown(socket.SHUT_RDWR)
        reading.join(timeout=30)
        reader.close()
        got = [f for f in received[0].split(b"\n\n") if f]
        self.assertGreaterEqual(len(got), 40)
        self.assertEqual(got[:40], [b"data: config:" + p.encode() for p in presets])


if __name__ == "__main__":
    harness.run_tests()
