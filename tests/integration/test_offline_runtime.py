"""The offline setup's speech runtime through the real binary, on a machine whose own Python refuses installations
(Debian's /usr/bin/python3, externally managed) and lacks the speech library, as a Debian user has it.

Packages come from a local index on loopback (tests/support/package_index.py: wheels built here from the test
stand-in of the speech library, named as the real packages), reached the way a user's pip reaches its index:
PIP_INDEX_URL. Models come from a local model hub. Checked: "Ready" only once the library imports in Tarnwick's
private environment, the worker then running that environment's interpreter; every fault of the index, the folders
or the machine ending with is_ready false and an error that says what failed, and a later retry that installs.
Nothing is ever installed into the machine's interpreters.
"""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from support import harness, package_index

BASE = "/Systran/faster-whisper-base/resolve/main/"
MODEL_FILES = {"config.json": b'{"arch":"test"}', "vocabulary.txt": b"v" * 500, "tokenizer.json": b"t" * 2000,
               "model.bin": b"m" * 30_000}
FIXED_INTERPRETERS = ["/opt/homebrew/bin/python3", "/usr/local/bin/python3"] + [
    f"/Library/Frameworks/Python.framework/Versions/{v}/bin/python3" for v in ("3.14", "3.13", "3.12", "3.11")]
# Creating an environment and installing into it is slow on a busy machine.
SETUP_TIMEOUT = 240.0
NO_INTERPRETER = "No Python 3 interpreter was found. Install Python 3, then retry the offline setup."
PIP_NOT_FOUND = ("Failed to install the speech runtime with pip: "
                 "ERROR: No matching distribution found for faster-whisper")


def prerequisites():
    if any(os.path.exists(p) for p in FIXED_INTERPRETERS):
        harness.skip("a system interpreter in a fixed location would be used instead of Debian's")
    if not package_index.system_pocketsphinx_available():
        harness.skip("python3-pocketsphinx is needed to build the speech library stand-in's dependency")
    probe = subprocess.run(["/usr/bin/python3", "-c", "import venv, ensurepip"], capture_output=True)
    if probe.returncode != 0:
        harness.skip("python3-venv is not installed for /usr/bin/python3")
    probe = subprocess.run(["/usr/bin/python3", "-c", "import faster_whisper"], capture_output=True)
    if probe.returncode == 0:
        harness.skip("/usr/bin/python3 already has a faster_whisper module")


class ModelHub:
    """Serves the base tier's four files."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                name = self.path[len(BASE):] if self.path.startswith(BASE) else None
                body = MODEL_FILES.get(name)
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def request(method, path, body=""):
    data = body.encode()
    raw = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Length: {len(data)}\r\n\r\n"
           .encode() + data)
    reply = harness.http_raw(raw, timeout=60)
    head, _, payload = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), payload.decode()


def status():
    code, body = request("GET", "/api/setup/status")
    assert code == 200, (code, body)
    return json.loads(body)


def run_setup():
    """Starts an installation of the configured tier and polls it to its end; returns (final record, every record
    seen while it ran)."""
    assert request("POST", "/api/setup/start") == (200, '{"started":true}')
    seen = []
    deadline = time.monotonic() + SETUP_TIMEOUT
    while time.monotonic() < deadline:
        record = status()
        seen.append(record)
        if not record["is_downloading"]:
            return record, seen
        time.sleep(0.1)
    raise AssertionError(f"the installation did not end within {SETUP_TIMEOUT}s; last record {seen[-1]}")


def imports_faster_whisper(python):
    env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.gettempdir()}
    return subprocess.run([python, "-c", "import faster_whisper"], env=env, capture_output=True).returncode == 0


class OfflineRuntimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wheel_folder = tempfile.mkdtemp(prefix="tarnwick-wheels-")
        cls.good_wheels = package_index.build_speech_wheels(cls.wheel_folder)
        broken_folder = os.path.join(cls.wheel_folder, "broken")
        os.makedirs(broken_folder)
        # faster-whisper without its pocketsphinx dependency: pip installs it, the import then fails.
        cls.broken_wheels = package_index.build_speech_wheels(broken_folder, with_pocketsphinx_dependency=False)[:2]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.wheel_folder, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-runtime-it-")
        self.home = os.path.join(self.tmp, "home")
        self.support = os.path.join(self.home, "Library", "Application Support", "Tarnwick")
        self.models = os.path.join(self.support, "models", "base")
        self.environment = os.path.join(self.support, "runtime")
        self.env_python = os.path.join(self.environment, "bin", "python3")
        os.makedirs(self.home)
        self.bin = os.path.join(self.tmp, "bin")  # the test may put a python3 here; empty at first
        os.makedirs(self.bin)
        self.library_log = os.path.join(self.tmp, "library.jsonl")
        self.hub = ModelHub()
        self.index = package_index.PackageIndex(self.good_wheels).__enter__()

    def tearDown(self):
        self.index.__exit__(None, None, None)
        self.hub.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_app(self, path):
        # No PYTHONPATH: the library must come from the private environment alone.
        env = dict(package_index.pip_environment(self.index, timeout_s=3), PATH=path, PYTHONPATH="",
                   TARNWICK_MODEL_HUB_URL=self.hub.url, TARNWICK_STANDIN_LOG=self.library_log)
        return harness.TarnwickProcess(home=self.home, env=env)

    def place_models(self):
        """A complete base tier as the hub's files would leave it (sparse: no disk cost)."""
        os.makedirs(self.models, exist_ok=True)
        for name, size in (("config.json", 2_500), ("vocabulary.txt", 460_000), ("tokenizer.json", 2_200_000),
                           ("model.bin", 145_000_000)):
            with open(os.path.join(self.models, name), "wb") as f:
                f.truncate(size)

    def library_loads(self):
        try:
            with open(self.library_log, encoding="utf-8") as f:
                return [e for e in map(json.loads, f) if e["event"] == "load"]
        except FileNotFoundError:
            return []

    def test_ready_only_once_the_library_imports_in_the_private_environment_whose_interpreter_the_worker_runs(self):
        self.place_models()
        with self.start_app("/usr/bin:/bin") as app:
            before = status()
            self.assertFalse(before["is_ready"], "model files alone are not Ready: the library does not import")
            self.assertEqual(before["current_step"], "Not installed")

            final, seen = run_setup()
            self.assertEqual(final, {"is_ready": True, "is_downloading": False, "progress_percent": 100,
                                     "downloaded_bytes": 0, "total_bytes": 148_000_000, "current_step": "Ready",
                                     "current_tier": "base", "error": None}, app.log_text()[-3000:])
            installing = [s for s in seen if s["current_step"] == "Installing speech runtime..."]
            self.assertTrue(installing, [s["current_step"] for s in seen])
            self.assertTrue(all(98 <= s["progress_percent"] < 100 and not s["is_ready"] for s in installing))
            self.assertFalse([s for s in seen if s["is_ready"] and s["is_downloading"]])
            self.assertEqual(self.index.projects_asked(), ["faster-whisper", "ctranslate2", "pocketsphinx"])

            # The library lives in the private environment only.
            self.assertTrue(imports_faster_whisper(self.env_python))
            self.assertFalse(imports_faster_whisper("/usr/bin/python3"), "nothing may go into the machine's Python")

            # The preloaded worker loads the library with the environment's interpreter.
            deadline = time.monotonic() + 60
            while not self.library_loads() and time.monotonic() < deadline:
                time.sleep(0.1)
            loads = self.library_loads()
            self.assertTrue(loads, app.log_text()[-3000:])
            self.assertEqual(loads[-1]["python"], self.env_python)
            self.assertTrue(loads[-1]["path"].endswith(os.path.join("models", "base")))

            # An environment folder that lost its interpreter is not Ready; the next setup makes it anew.
            os.remove(self.env_python)
            self.assertFalse(status_of_base()["is_ready"])
            final, _ = run_setup()
            self.assertTrue(final["is_ready"], final)
            self.assertTrue(imports_faster_whisper(self.env_python))

            # The data reset removes the private environment with the models; nothing is Ready afterwards.
            self.assertEqual(request("POST", "/api/reset-data"), (200, '{"status":"ok"}'))
            self.assertFalse(os.path.exists(self.environment))
            self.assertFalse(os.path.exists(os.path.join(self.support, "models")))
            self.assertFalse(status()["is_ready"])

    def test_faults_end_in_a_clear_error_never_ready_and_a_retry_installs(self):
        # The bin folder comes first on PATH, then nothing: no python3 anywhere until the test puts one there.
        with self.start_app(self.bin) as app:
            # A models folder that is a file.
            os.makedirs(self.support, exist_ok=True)
            with open(os.path.join(self.support, "models"), "w") as f:
                f.write("not a folder")
            final, _ = run_setup()
            self.assertFalse(final["is_ready"])
            self.assertEqual(final["error"], "Failed to create models directory: "
                                             f"{self.models}: Not a directory")
            os.remove(os.path.join(self.support, "models"))

            cases = [
                ("no python3 anywhere", lambda: None, NO_INTERPRETER),
                ("an index that answers 404",
                 lambda: (os.symlink("/usr/bin/python3", os.path.join(self.bin, "python3")),
                          setattr(self.index, "mode", "404")),
                 PIP_NOT_FOUND),
                ("an index that stalls past pip's time-out", lambda: setattr(self.index, "mode", "stall"),
                 PIP_NOT_FOUND),
                ("a wheel that installs but does not import",
                 lambda: (setattr(self.index, "mode", "ok"), self.index.serve(self.broken_wheels)),
                 "The speech runtime was installed but does not load: "
                 "ModuleNotFoundError: No module named 'pocketsphinx'"),
            ]
            for name, arrange, error in cases:
                with self.subTest(name):
                    arrange()
                    final, seen = run_setup()
                    self.assertFalse(final["is_ready"], final)
                    self.assertEqual(final["error"], error, app.log_text()[-3000:])
                    self.assertFalse([s for s in seen if s["is_ready"]], "Ready was shown before the failure")
                    self.assertFalse(status()["is_ready"])

            # The index mended, the next attempt installs.
            self.index.serve(self.good_wheels)
            final, _ = run_setup()
            self.assertTrue(final["is_ready"], (final, app.log_text()[-3000:]))
            self.assertEqual(final["error"], None)
            self.assertTrue(imports_faster_whisper(self.env_python))
            self.assertEqual(app.log_text().count("Offline download pipeline completed successfully"), 1)


def status_of_base():
    code, body = request("GET", "/api/setup/status_tier?tier=base")
    assert code == 200, (code, body)
    return json.loads(body)


if __name__ == "__main__":
    prerequisites()
    harness.run_tests()
