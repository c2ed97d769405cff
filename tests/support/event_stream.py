"""A listener on the binary's live event stream (GET /api/events), as the HUD page listens to it.

    with EventStream() as events:       # connects and reads on a thread
        events.wait_for("done")          # a message equal to the text (or for which a predicate holds)
        events.messages()                # every message so far, in order of arrival

Messages are the `data:` payloads of the stream, decoded as UTF-8.
"""
import socket
import threading
import time

from support import harness


class EventStream:
    def __init__(self, port=harness.PORT, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.sock.settimeout(None)
        self._messages = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buffer = b""
        head_done = False
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buffer += data
            if not head_done:
                if b"\r\n\r\n" not in buffer:
                    continue
                buffer = buffer.split(b"\r\n\r\n", 1)[1]
                head_done = True
            while b"\n\n" in buffer:
                block, buffer = buffer.split(b"\n\n", 1)
                for line in block.split(b"\n"):
                    if line.startswith(b"data: "):
                        with self._changed:
                            self._messages.append(line[len(b"data: "):].decode("utf-8"))
                            self._changed.notify_all()

    def messages(self):
        with self._changed:
            return list(self._messages)

    def wait_for(self, wanted, timeout=15.0, start=0):
        """Returns the index of the first message at or after `start` equal to `wanted` (or matching it, when it is a
        predicate)."""
        matches = wanted if callable(wanted) else (lambda message: message == wanted)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for index in range(start, len(self._messages)):
                    if matches(self._messages[index]):
                        return index
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no event {wanted!r} within {timeout}s; saw {self._messages[start:]}")
                self._changed.wait(remaining)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._reader.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
