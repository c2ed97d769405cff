"""The update flow through the real binary's API against a local stand-in update server that records requests:
check, download with progress polled over the API, every refusal, and installation attempts of the build-tree binary,
which is no package install and refuses (stand-ins for the disk-image tools on PATH would log any run). The real
package installation is test_linux_update.py."""
import hashlib
import json
import os
import shutil
import tempfile
import time
import unittest

from support import harness
from support.update_server import UpdateServer

STANDIN_BIN = os.path.join(os.environ.get("TARNWICK_SOURCE_DIR", ""), "tests", "fixtures", "updater", "bin")


def api(method, path, body=None):
    """One request; returns (status code, raw headers text, body bytes)."""
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Length: {len(data)}\r\n\r\n"
    reply = harness.http_raw(head.encode() + data)
    head_text, _, payload = reply.partition(b"\r\n\r\n")
    status = int(head_text.split(b" ", 2)[1])
    return status, head_text.decode(), payload


def json_ok(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))


def json_error(body):
    return (b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))


def raw(method, path, body=None):
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Length: {len(data)}\r\n\r\n"
    return harness.http_raw(head.encode() + data)


def status_json():
    code, _, payload = api("GET", "/api/update/status")
    assert code == 200, code
    return payload


def wait_state(states, timeout=60.0):
    """Polls the status route until its state is one of `states` (what the settings page does every 400 ms)."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        payload = status_json()
        status = json.loads(payload)
        seen.append(status)
        if status["state"] in states:
            return payload, seen
        time.sleep(0.02)
    raise AssertionError(f"state never became one of {states}: last {seen[-1] if seen else None}")


class UpdateFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarnwick-update-")
        # Would the installation run a disk-image tool, the stand-in would log it: the "image" names a folder with
        # a bundle as the stand-in hdiutil expects.
        cls.volume = os.path.join(cls.work, "volume")
        os.makedirs(os.path.join(cls.volume, "Tarnwick.app", "Contents", "MacOS"))
        with open(os.path.join(cls.volume, "Tarnwick.app", "Contents", "MacOS", "tarnwick"), "w") as f:
            f.write("new build")
        cls.image = (cls.volume + "\n").encode() + b"\0" * 200_000
        cls.digest = hashlib.sha256(cls.image).hexdigest()
        cls.server = UpdateServer({}).start()
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.tmpdir = os.path.join(cls.work, "tmp")
        os.makedirs(cls.tmpdir)
        cls.runs_log = os.path.join(cls.work, "runs.jsonl")
        env = {
            "TARNWICK_UPDATE_SERVER_URL": cls.server.url,
            "PATH": STANDIN_BIN + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "STANDIN_LOG": cls.runs_log,
            "TMPDIR": cls.tmpdir,
        }
        cls.app = harness.TarnwickProcess(home=cls.home, env=env).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        for stream in (cls.app.proc.stdout, cls.app.proc.stderr):
            stream.close()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server.httpd.requests.clear()
        if os.path.exists(self.runs_log):
            os.unlink(self.runs_log)

    def image_path(self, version):
        # The Linux build saves the package it will install under the package's extension.
        return os.path.join(self.home, "Library", "Caches", "Tarnwick", "updates", f"Tarnwick_Update_v{version}.deb")

    def download(self, url, sha256, version):
        return raw("POST", "/api/update/download", {"download_url": url, "sha256": sha256, "version": version})

    # ---- check ----

    def test_check_reports_the_manifest(self):
        # The Linux build reads the linux entry; the reply keeps its keys.
        manifest = {"version": "0.1.5", "release_date": "2026-12-01", "notes": "Faster start", "mandatory": False,
                    "macos": {"url": self.server.url + "/dl/T.dmg", "sha256": "ab" * 32, "size": 5},
                    "linux": {"url": self.server.url + "/dl/t.deb", "sha256": self.digest, "size": 7}}
        self.server.routes["/api/version.json"] = {"body": json.dumps(manifest)}
        expected = json.dumps({
            "update_available": True, "current_version": "0.1.4", "latest_version": "0.1.5",
            "release_date": "2026-12-01", "release_notes": "Faster start",
            "download_url": self.server.url + "/dl/t.deb", "sha256": self.digest, "mandatory": False,
        }, separators=(",", ":")).encode()
        self.assertEqual(raw("GET", "/api/update/check"), json_ok(expected))
        requests = self.server.requests()
        self.assertEqual([(r["method"], r["path"]) for r in requests], [("GET", "/api/version.json")])

        # A manifest with only the macOS image offers nothing to download here.
        del manifest["linux"]
        self.server.routes["/api/version.json"] = {"body": json.dumps(manifest)}
        reply = json.loads(raw("GET", "/api/update/check").partition(b"\r\n\r\n")[2])
        self.assertEqual((reply["update_available"], reply["download_url"], reply["sha256"]), (True, "", ""))

    def test_check_failures_come_back_inside_a_200(self):
        cases = [
            ({"status": 503, "body": "maintenance"},
             "Update server returned HTTP status: 503 Service Unavailable"),
            ({"body": "<html>not json</html>"}, None),
            ({"body": '{"version":"0.2.0","macos":{"url":"u"}}'}, None),
        ]
        for route, message in cases:
            with self.subTest(route=route):
                self.server.routes["/api/version.json"] = route
                reply = raw("GET", "/api/update/check")
                head, _, body = reply.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                parsed = json.loads(body)
                self.assertEqual(list(parsed), ["current_version", "error", "update_available"])
                self.assertEqual(parsed["current_version"], "0.1.4")
                self.assertIs(parsed["update_available"], False)
                if message:
                    self.assertEqual(parsed["error"], message)
                else:
                    self.assertTrue(parsed["error"].startswith("invalid update manifest"), parsed["error"])

    # ---- download ----

    def test_download_polls_to_ready_and_accepts_upper_case_padded_checksums(self):
        self.server.routes["/dl/T.dmg"] = {"body": self.image, "chunk": 8192, "pause_ms": 2}
        self.assertEqual(self.download(self.server.url + "/dl/T.dmg", "  " + self.digest.upper() + " ", "0.1.5"),
                         json_ok(b'{"status":"started"}'))
        payload, seen = wait_state({"ready", "error"})
        target = self.image_path("0.1.5")
        self.assertEqual(payload, ('{"state":"ready","progress":100.0,"error":null,"target_file":%s,'
                                   '"latest_version":"0.1.5"}' % json.dumps(target)).encode())
        for status in seen:
            if status["state"] == "downloading":
                self.assertLessEqual(status["progress"], 99.9)
                self.assertIsNone(status["target_file"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.image)
        self.assertEqual([r["path"] for r in self.server.requests()], ["/dl/T.dmg"])
        self.assertIn("Update successfully downloaded and verified!", self.app.log_text())

    def test_download_failures(self):
        self.server.routes.update({
            "/dl/ok.dmg": {"body": self.image},
            "/dl/gone.dmg": {"status": 404, "body": "gone"},
            "/dl/cut.dmg": {"body": self.image, "cut_after": 50_000},
            "/dl/nolength.dmg": {"body": self.image, "length": "none"},
        })
        wrong = "ab" * 32
        cases = [
            ("/dl/gone.dmg", self.digest, "Server returned HTTP 404 Not Found", False),
            ("/dl/ok.dmg", wrong,
             f"SHA-256 checksum mismatch! File rejected. (Expected: {wrong}, Got: {self.digest})", False),
            ("/dl/cut.dmg", self.digest, "Download stream interrupted: ", True),
        ]
        for path, sha, message, file_left in cases:
            with self.subTest(path=path):
                if os.path.exists(self.image_path("0.1.6")):
                    os.unlink(self.image_path("0.1.6"))
                self.assertEqual(self.download(self.server.url + path, sha, "0.1.6"), json_ok(b'{"status":"started"}'))
                payload, _ = wait_state({"ready", "error"})
                status = json.loads(payload)
                self.assertEqual(status["state"], "error")
                self.assertTrue(status["error"].startswith(message), status["error"])
                if not message.endswith(" "):
                    self.assertEqual(status["error"], message)
                self.assertIsNone(status["target_file"])
                self.assertEqual(os.path.exists(self.image_path("0.1.6")), file_left)
        # A mismatch leaves nothing to install.
        self.download(self.server.url + "/dl/ok.dmg", wrong, "0.1.6")
        wait_state({"ready", "error"})
        self.assertEqual(raw("POST", "/api/update/install"), json_error(b'{"error":"No update ready to install"}'))

        # Without Content-Length the progress stays 0 until the verified end.
        self.download(self.server.url + "/dl/nolength.dmg", self.digest, "0.1.6")
        payload, seen = wait_state({"ready", "error"})
        self.assertEqual(json.loads(payload)["state"], "ready")
        self.assertTrue(all(s["progress"] == 0 for s in seen if s["state"] == "downloading"))

    def test_refusals_before_any_request(self):
        self.server.routes["/dl/ok.dmg"] = {"body": self.image}
        cases = [
            ("", "0.1.7", "No SHA-256 checksum provided for the update; refusing to install it."),
            (self.digest, "../../../../tmp/evil", "Invalid version text"),
        ]
        for sha, version, message in cases:
            with self.subTest(version=version):
                self.assertEqual(self.download(self.server.url + "/dl/ok.dmg", sha, version),
                                 json_error(json.dumps({"error": message}, separators=(",", ":")).encode()))
                status = json.loads(status_json())
                self.assertEqual((status["state"], status["error"], status["target_file"]), ("error", message, None))
        self.assertEqual(self.server.requests(), [])
        self.assertFalse(os.path.exists(os.path.join(self.tmpdir, "evil.dmg")))
        # A body that is not a download request.
        self.assertEqual(raw("POST", "/api/update/download", {"download_url": "x", "sha256": "y"})[:28],
                         b"HTTP/1.1 400 Bad Request\r\nCo")

    # ---- install ----

    def ready_download(self, body, version):
        self.server.routes["/dl/" + version] = {"body": body}
        self.download(self.server.url + "/dl/" + version, hashlib.sha256(body).hexdigest(), version)
        payload, _ = wait_state({"ready", "error"})
        self.assertEqual(json.loads(payload)["state"], "ready", payload)
        return self.image_path(version)

    def runs(self):
        if not os.path.exists(self.runs_log):
            return []
        with open(self.runs_log) as f:
            return [json.loads(line) for line in f]

    def test_install_failures_leave_the_application_running(self):
        # The image vanished after its download: refused, state stays "ready".
        image = self.ready_download(self.image, "0.2.0")
        os.unlink(image)
        self.assertEqual(raw("POST", "/api/update/install"), json_error(json.dumps(
            {"error": f'Downloaded update file does not exist at "{image}"'}, separators=(",", ":")).encode()))
        self.assertEqual(json.loads(status_json())["state"], "ready")

        # This binary runs from the build tree, which no package installed: it refuses and says why, runs no tool
        # and keeps running.
        image = self.ready_download(self.image, "0.2.1")
        self.assertEqual(raw("POST", "/api/update/install"), json_ok(b'{"status":"installing"}'))
        payload, _ = wait_state({"error"})
        self.assertEqual(payload, ('{"state":"error","progress":100.0,"error":"This copy of Tarnwick was not installed '
                                   'from a package; install the new version by hand.","target_file":%s,'
                                   '"latest_version":"0.2.1"}' % json.dumps(image)).encode())
        self.assertEqual(self.runs(), [])
        self.assertTrue(os.path.exists(image), "the verified download stays for an installation by hand")
        self.assertIn("Linux update installation refused: This copy of Tarnwick was not installed from a package",
                      self.app.log_text())
        time.sleep(0.6)  # a successful installation would end the process about half a second later
        self.assertIsNone(self.app.proc.poll())
        self.assertEqual(json.loads(status_json())["state"], "error")


class NoDownloadTest(unittest.TestCase):
    def test_install_before_any_download_is_refused_and_status_stays_idle(self):
        with harness.TarnwickProcess() as app:
            self.assertEqual(raw("POST", "/api/update/install"), json_error(b'{"error":"No update ready to install"}'))
            self.assertEqual(raw("GET", "/api/update/status"),
                             json_ok(b'{"state":"idle","progress":0.0,"error":null,"target_file":null,'
                                     b'"latest_version":null}'))
            self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    if not os.path.isdir(STANDIN_BIN):
        harness.skip("stand-in tools not found (TARNWICK_SOURCE_DIR unset?)")
    harness.run_tests()
