"""Shared helpers for the integration, browser-side and end-to-end suites (Python standard library only).

- skip(reason): a suite whose machine prerequisites are missing reports a skip (exit 77, which CTest shows as
  skipped); under CI=true a skip is a failure instead.
- TarnwickProcess: the real binary started with a temporary HOME (and no DISPLAY unless given), waited on until its
  port answers, stopped with SIGTERM.
- http_raw(): one raw HTTP exchange over a socket, returning the exact reply bytes.
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PORT = 19842
SKIP_EXIT_CODE = 77
# A local port nothing listens on: a request there is refused at once.
CLOSED_PORT_URL = "http://127.0.0.1:9"


def binary_path():
    path = os.environ.get("TARNWICK_BINARY")
    if not path:
        raise RuntimeError("TARNWICK_BINARY is not set (the test is meant to run under ctest)")
    return path


def in_ci():
    return os.environ.get("CI") == "true"


def skip(reason):
    """Ends the test program as skipped, or as failed under CI."""
    if in_ci():
        print(f"FAILED (a skip is a failure in CI): {reason}", flush=True)
        sys.exit(1)
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP_EXIT_CODE)


def port_is_free(port=PORT):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_for_port(port=PORT, timeout=15.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited early with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port} after {timeout}s")


class TarnwickProcess:
    """The real binary with a private HOME. Use as a context manager."""

    def __init__(self, home=None, env=None, display=None, wait_port=True, port_timeout=15.0):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="tarnwick-home-")
        self.extra_env = env or {}
        self.display = display
        self.wait_port = wait_port
        self.port_timeout = port_timeout
        self.proc = None

    @property
    def log_path(self):
        return os.path.join(self.home, "Library", "Application Support", "Tarnwick", "tarnwick.log")

    @property
    def config_path(self):
        return os.path.join(self.home, ".config", "Tarnwick", "config.json")

    @property
    def history_path(self):
        return os.path.join(self.home, ".config", "Tarnwick", "history.json")

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env["HOME"] = self.home
        if self.display:
            env["DISPLAY"] = self.display
        # Nothing under test reaches the real model hub or update server: both lead to a closed local port unless the
        # test brings its own stand-in.
        env.update(TARNWICK_MODEL_HUB_URL=CLOSED_PORT_URL, TARNWICK_UPDATE_SERVER_URL=CLOSED_PORT_URL)
        env.update(self.extra_env)
        self.proc = subprocess.Popen([binary_path()], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=self.home)
        if self.wait_port:
            wait_for_port(timeout=self.port_timeout, proc=self.proc)
        return self

    def stop(self, timeout=10.0):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self.proc is not None:
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream:
                    stream.close()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


def write_config(home, exit_behavior):
    """A settings file in HOME as an earlier run would have left it, with the given remembered exit choice."""
    folder = os.path.join(home, ".config", "Tarnwick")
    os.makedirs(folder, exist_ok=True)
    record = {"mode": "offline", "gemini_api_key": "", "claude_api_key": "", "openai_api_key": "",
              "hold_threshold_ms": 300, "system_prompt": "Format the text.", "exit_behavior": exit_behavior}
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2)


SPEECH_STANDIN = os.path.join(os.environ.get("TARNWICK_SOURCE_DIR", os.path.join(os.path.dirname(
    os.path.abspath(__file__)), "..", "..")), "tests", "fixtures", "faster_whisper")


def speech_library_env(folder, path=None):
    """Environment under which the application finds the speech library's test stand-in, so offline files in place
    read as ready: Debian's python3 (which has the stand-in's recogniser) first on PATH, the stand-in on PYTHONPATH.
    The python3 link is made in `folder`; `path` is the PATH to put after it (this process's by default)."""
    bin_dir = os.path.join(folder, "speech-bin")
    os.makedirs(bin_dir, exist_ok=True)
    link = os.path.join(bin_dir, "python3")
    if not os.path.lexists(link):
        os.symlink("/usr/bin/python3", link)
    rest = path if path is not None else os.environ.get("PATH", "/usr/bin:/bin")
    return {"PATH": bin_dir + os.pathsep + rest, "PYTHONPATH": SPEECH_STANDIN}


def read_exactly(s, count):
    """Up to `count` bytes from socket `s`: fewer only when the peer closed first."""
    data = b""
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def http_raw(request: bytes, port=PORT, timeout=10.0, half_close=False) -> bytes:
    """Sends raw request bytes and returns every byte of the reply until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)


def run_tests():
    """unittest main that exits 0/1 (the suites call skip() themselves before this when prerequisites lack)."""
    unittest.main(verbosity=2)


class StandInPageServer:
    """Holds the application's address with pages of its own, as a first instance would, and records the paths it
    was asked for. `pages` maps a path to its HTML; other paths get `other` (200) or, without it, 404 "Not Found"."""

    def __init__(self, pages, other=None):
        self.paths = []
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = pages.get(self.path, other)
                status = 200 if body is not None else 404
                body = body if body is not None else b"Not Found"
                self.send_response(status)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
