"""A private X server for the suites that need a display (Python standard library only).

    with xvfb.Xvfb() as x:            # skips the test program (harness.skip) when Xvfb is not installed
        env = x.env()                 # os.environ with DISPLAY set to the new server
        ...

Xvfb picks a free display number itself (-displayfd) and writes it once it accepts connections; start() then checks
that the server's socket answers. The server runs as a child of the test and is stopped with SIGTERM (then SIGKILL).
"""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from support import harness


def available():
    return shutil.which("Xvfb") is not None


def require():
    """Skips the calling test program (exit 77, a failure under CI) when Xvfb is missing."""
    if not available():
        harness.skip("Xvfb is not installed (apt-get install xvfb)")


class Xvfb:
    def __init__(self, width=1280, height=800, depth=24, extra_args=(), start_timeout=15.0):
        self.width = width
        self.height = height
        self.depth = depth
        self.extra_args = list(extra_args)
        self.start_timeout = start_timeout
        self.proc = None
        self.number = None
        self._log = None

    @property
    def display(self):
        return f":{self.number}"

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def log_text(self):
        if self._log is None:
            return ""
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def start(self):
        require()
        read_end, write_end = os.pipe()
        # A file, not a pipe: a chatty server must never block on a full pipe nobody reads.
        self._log = tempfile.TemporaryFile()
        args = ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.width}x{self.height}x{self.depth}",
                "-nolisten", "tcp", "-noreset"] + self.extra_args
        try:
            self.proc = subprocess.Popen(args, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=self._log)
        finally:
            os.close(write_end)
        try:
            self.number = self._read_display_number(read_end)
        finally:
            os.close(read_end)
        self._wait_until_answering()
        return self

    def _read_display_number(self, fd):
        deadline = time.monotonic() + self.start_timeout
        data = b""
        while not data.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError(f"Xvfb did not report a display number:\n{self.log_text()}")
            ready, _, _ = select.select([fd], [], [], min(remaining, 0.2))
            if ready:
                chunk = os.read(fd, 64)
                if not chunk:
                    continue
                data += chunk
        return int(data.strip())

    def _wait_until_answering(self):
        path = f"/tmp/.X11-unix/X{self.number}"
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(1.0)
                    s.connect(path)
                    # X connection setup, little-endian, protocol 11.0, no authorisation: the first reply byte is
                    # 1 (success) once the server serves clients.
                    s.sendall(b"l\x00\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00")
                    first = s.recv(1)
                    if first == b"\x01":
                        return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"Xvfb on {self.display} does not answer:\n{self.log_text()}")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self._log is not None:
            self._log.close()
            self._log = None
