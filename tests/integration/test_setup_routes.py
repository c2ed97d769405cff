"""Offline setup through the real binary's API: a tier installed from a local model hub that records every request,
polled to "Ready" the way the settings page does, then preloaded with the real worker script on the test stand-in of
the speech library; failures, a second start, bad bodies and the tier routing of the status route."""
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from support import harness

SOURCE = os.environ.get("TARNWICK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(SOURCE, "tests", "fixtures", "faster_whisper")
FIXED_INTERPRETERS = ["/opt/homebrew/bin/python3", "/usr/local/bin/python3"] + [
    f"/Library/Frameworks/Python.framework/Versions/{v}/bin/python3" for v in ("3.14", "3.13", "3.12", "3.11")]
BASE = "/Systran/faster-whisper-base/resolve/main/"
SMALL = "/Systran/faster-whisper-small/resolve/main/"


def prerequisites():
    import subprocess
    if any(os.path.exists(p) for p in FIXED_INTERPRETERS):
        harness.skip("a system interpreter in a fixed location would be used instead of the test's")
    probe = subprocess.run(["/usr/bin/python3", "-c", "import pocketsphinx"], capture_output=True)
    if probe.returncode != 0:
        harness.skip("python3-pocketsphinx is not installed for /usr/bin/python3")


class ModelHub:
    """Serves files by path, 404 for anything else; records paths in arrival order. A path in `gates` is held
    until its event is set."""

    def __init__(self, files):
        self.files = dict(files)
        self.requests = []
        self.gates = {}
        hub = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                hub.requests.append(self.path)
                gate = hub.gates.get(self.path)
                if gate is not None:
                    gate.wait(30)
                body = hub.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "9")
                    self.end_headers()
                    self.wfile.write(b"not found")
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        for gate in self.gates.values():
            gate.set()
        self.server.shutdown()
        self.server.server_close()


def request(method, path, body=None):
    data = b"" if body is None else body.encode()
    raw = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Length: {len(data)}\r\n\r\n"
           .encode() + data)
    reply = harness.http_raw(raw)
    head, _, payload = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), payload.decode()


def status(tier_path="/api/setup/status_tier?tier=base"):
    code, body = request("GET", tier_path)
    assert code == 200, (code, body)
    return json.loads(body)


def wait_until(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class SetupRoutesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-setup-it-")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.models = os.path.join(self.home, "Library", "Application Support", "Tarnwick", "models")
        self.hub = None
        self.env = {"PATH": bin_dir, "PYTHONPATH": STANDIN}

    def tearDown(self):
        if self.hub:
            self.hub.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, files):
        self.hub = ModelHub(files)
        self.env["TARNWICK_MODEL_HUB_URL"] = self.hub.url
        return harness.TarnwickProcess(home=self.home, env=self.env)

    def test_a_tier_installs_from_the_hub_to_ready_and_its_worker_is_preloaded(self):
        files = {BASE + "config.json": b'{"arch":"test"}', BASE + "vocabulary.txt": b"v" * 5000,
                 BASE + "tokenizer.json": b"t" * 20000, BASE + "model.bin": os.urandom(300_000)}
        with self.start(files) as app:
            self.hub.gates[BASE + "model.bin"] = threading.Event()
            self.assertEqual(
                request("GET", "/api/setup/status_tier?tier=small")[1],
                '{"is_ready":false,"is_downloading":false,"progress_percent":0,"downloaded_bytes":0,'
                '"total_bytes":490000000,"current_step":"Not installed","current_tier":"small","error":null}')
            self.assertEqual(request("POST", "/api/setup/start_tier", '{"tier":"base"}'),
                             (200, '{"started":true,"tier":"base"}'))
            wait_until(lambda: BASE + "model.bin" in self.hub.requests, what="the model.bin request")
            # While the transfer runs: a second start is refused, and polls keep being answered with progress.
            self.assertEqual(request("POST", "/api/setup/start_tier", '{"tier":"small"}'),
                             (200, '{"started":false,"tier":"small"}'))
            running = status()
            self.assertTrue(running["is_downloading"])
            self.assertEqual(running["current_step"], "Downloading Whisper base files...")
            self.assertEqual(running["downloaded_bytes"], 15 + 5000 + 20000)
            self.assertEqual(running["total_bytes"], 147_662_500)
            self.assertEqual(status("/api/setup/status_tier?tier=small")["current_tier"], "small")

            seen = []
            self.hub.gates[BASE + "model.bin"].set()
            final = wait_until(lambda: (s := status()) and (seen.append(s) or (s["is_ready"] and s)),
                               what="Ready")
            for s in seen:
                if s["current_step"].startswith("Downloading"):
                    self.assertLessEqual(s["progress_percent"], 95)
            self.assertEqual(json.dumps(final, separators=(",", ":")),
                             '{"is_ready":true,"is_downloading":false,"progress_percent":100,'
                             f'"downloaded_bytes":{15 + 5000 + 20000 + 300_000},"total_bytes":147662500,'
                             '"current_step":"Ready","current_tier":"base","error":null}')
            self.assertEqual(self.hub.requests, [BASE + name for name in
                                                 ("config.json", "vocabulary.txt", "tokenizer.json", "model.bin")])
            folder = os.path.join(self.models, "base")
            self.assertEqual(sorted(os.listdir(folder)),
                             ["config.json", "model.bin", "tokenizer.json", "vocabulary.txt"])
            with open(os.path.join(folder, "model.bin"), "rb") as f:
                self.assertEqual(f.read(), files[BASE + "model.bin"])
            wait_until(lambda: "Offline speech worker daemon initialized for tier: 'base'" in app.log_text(),
                       what="the preloaded worker")
            log = app.log_text()
            self.assertIn("Downloading required model file 'config.json' from " + self.hub.url + BASE + "config.json",
                          log)
            self.assertIn("Python speech dependencies already satisfied.", log)
            self.assertIn("Offline download pipeline completed successfully for tier base.", log)

    def test_a_failed_installation_reports_the_generic_error_and_keeps_completed_files(self):
        with self.start({BASE + "config.json": b"{}"}) as app:
            self.assertEqual(request("POST", "/api/setup/start", ""), (200, '{"started":true}'))
            final = wait_until(lambda: (s := status()) and not s["is_downloading"] and s, what="the failure")
            self.assertFalse(final["is_ready"])
            self.assertEqual(final["error"], "Failed to download model files. Please check internet connection.")
            self.assertEqual(final["downloaded_bytes"], 2)
            self.assertTrue(os.path.exists(os.path.join(self.models, "base", "config.json")))
            self.assertEqual(self.hub.requests, [BASE + "config.json", BASE + "vocabulary.txt"])
            self.assertIn("Offline download pipeline failed: Download HTTP error: 404 Not Found", app.log_text())
            # The installation may simply be started again.
            self.assertEqual(request("POST", "/api/setup/start_tier", '{"tier":"small"}'),
                             (200, '{"started":true,"tier":"small"}'))
            wait_until(lambda: not status("/api/setup/status_tier/small")["is_downloading"], what="the second run")
            self.assertEqual(self.hub.requests[2], SMALL + "config.json")

    def test_bodies_and_paths(self):
        with self.start({}):
            for body in ('{"tier":5}', "{}", "not json", '{"tier":"base"} x'):
                self.assertEqual(request("POST", "/api/setup/start_tier", body), (400, '{"error":"invalid json"}'),
                                 body)
            self.assertEqual(status("/api/setup/status_tierXYZ")["current_tier"], "base")
            self.assertEqual(status("/api/setup/status_tier?tier=medium")["current_tier"], "base")
            self.assertEqual(status("/api/setup/status")["current_tier"], "base")
            self.assertEqual(request("GET", "/api/setup/status?x=1")[0], 404)
            self.assertEqual(self.hub.requests, [])

    def test_saving_an_offline_configuration_preloads_its_worker(self):
        folder = os.path.join(self.models, "base")
        os.makedirs(folder)
        for name in ("config.json", "model.bin", "tokenizer.json", "vocabulary.txt"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("stand-in")
        with self.start({}) as app:
            config = json.loads(request("GET", "/api/config")[1])
            config["mode"] = "offline"
            self.assertEqual(request("POST", "/api/config", json.dumps(config)), (200, '{"status":"ok"}'))
            wait_until(lambda: "Offline speech worker daemon initialized for tier: 'base'" in app.log_text(),
                       what="the preloaded worker")


if __name__ == "__main__":
    prerequisites()
    harness.run_tests()
