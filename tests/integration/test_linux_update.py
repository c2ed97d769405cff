"""A Linux update installed for real: a small package of its own name (tarnwick-update-probe) carries a copy of the
built binary; its first version is installed with dpkg, that installed binary is started, a local update server's
manifest offers the next version in its linux entry, and the update goes through the API as the settings page drives
it: check, a download with a wrong checksum (refused, nothing installed), the verified download, the installation
through the system's package tool and the restart of the installed binary. The package is removed at the end.
A second run as an ordinary user shows the command that goes through pkexec. Needs root (the suites run as root)
and dpkg."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import harness
from support.update_server import UpdateServer

PACKAGE = "tarnwick-update-probe"
INSTALLED_BINARY = f"/usr/lib/{PACKAGE}/tarnwick"
RELEASE_FILE = f"/usr/share/{PACKAGE}/release"


def prerequisites():
    if os.geteuid() != 0:
        harness.skip("installing a package needs root")
    for tool in ("dpkg", "dpkg-deb", "dpkg-query", "apt-get", "strip"):
        if not shutil.which(tool):
            harness.skip(f"{tool} is not installed")


def api(method, path, body=None):
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Length: {len(data)}\r\n\r\n"
    reply = harness.http_raw(head.encode() + data)
    head_text, _, payload = reply.partition(b"\r\n\r\n")
    return int(head_text.split(b" ", 2)[1]), json.loads(payload)


def wait_state(states, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        _, status = api("GET", "/api/update/status")
        if status["state"] in states:
            return status
        if time.monotonic() > deadline:
            raise AssertionError(f"state never became one of {states}: {status}")
        time.sleep(0.05)


def dpkg(*arguments):
    """dpkg, waiting while another package manager on this machine holds the lock."""
    deadline = time.monotonic() + 600
    while True:
        result = subprocess.run(["dpkg", *arguments], capture_output=True, text=True)
        if result.returncode == 0:
            return
        if "lock" not in result.stderr or time.monotonic() > deadline:
            raise AssertionError(f"dpkg {' '.join(arguments)} failed: {result.stderr}")
        time.sleep(1)


def installed_version():
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE], capture_output=True,
                            text=True)
    if result.returncode != 0 or not result.stdout.startswith("install ok installed"):
        return None
    return result.stdout.split()[-1]


def processes_running(path):
    """Process ids whose executable is `path` (as now on disk, not a replaced file)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == path:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def build_probe_package(work, version, binary):
    """A package of the probe's own name holding the binary and a file that names its version."""
    root = os.path.join(work, f"probe-{version}")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.dirname(root + INSTALLED_BINARY))
    os.makedirs(os.path.dirname(root + RELEASE_FILE))
    shutil.copyfile(binary, root + INSTALLED_BINARY)
    os.chmod(root + INSTALLED_BINARY, 0o755)
    with open(root + RELEASE_FILE, "w") as f:
        f.write(version)
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: {PACKAGE}\nVersion: {version}\nArchitecture: {architecture}\n"
                "Maintainer: Tarnwick tests <tests@tarnwick.app>\n"
                "Description: Tarnwick update test package\n Installed and removed by the update tests.\n")
    deb = os.path.join(work, f"{PACKAGE}_{version}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", root, deb], check=True,
                   capture_output=True)
    return deb


class LinuxPackageUpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarnwick-linux-update-")
        if installed_version() is not None:
            dpkg("--purge", PACKAGE)  # left by an interrupted run
        # Without its debug information the copy is a few megabytes: quick to pack, download and install.
        binary = os.path.join(cls.work, "tarnwick")
        subprocess.run(["strip", "--strip-debug", "-o", binary, harness.binary_path()], check=True)
        cls.first = build_probe_package(cls.work, "0.1.0", binary)
        cls.update = build_probe_package(cls.work, "0.1.5", binary)
        with open(cls.update, "rb") as f:
            cls.update_bytes = f.read()
        cls.digest = hashlib.sha256(cls.update_bytes).hexdigest()
        cls.server = UpdateServer({}).start()
        cls.server.routes.update({
            "/dl/probe.deb": {"body": cls.update_bytes},
            "/api/version.json": {"body": json.dumps({
                "version": "0.1.5", "notes": "Probe",
                "macos": {"url": cls.server.url + "/dl/Tarnwick.dmg", "sha256": "ab" * 32},
                "linux": {"url": cls.server.url + "/dl/probe.deb", "sha256": cls.digest,
                          "size": len(cls.update_bytes)}})},
        })
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        dpkg("--install", cls.first)

    @classmethod
    def tearDownClass(cls):
        for pid in processes_running(INSTALLED_BINARY):
            os.kill(pid, signal.SIGKILL)
        if installed_version() is not None:
            dpkg("--purge", PACKAGE)
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_a_copy_without_root_asks_through_pkexec(self):
        """Run as nobody, with a stand-in pkexec on PATH that records its command and answers as a dismissed
        password dialog does."""
        self.assertEqual(installed_version(), "0.1.0")
        os.chmod(self.work, 0o755)
        user_dir = os.path.join(self.work, "nobody")
        tools = os.path.join(user_dir, "bin")
        home = os.path.join(user_dir, "home")
        os.makedirs(tools)
        os.makedirs(home)
        record = os.path.join(user_dir, "pkexec.json")
        with open(os.path.join(tools, "pkexec"), "w") as f:
            f.write("#!/usr/bin/python3\nimport json, sys\n"
                    f"json.dump(sys.argv[1:], open({record!r}, 'w'))\nsys.exit(126)\n")
        os.chmod(os.path.join(tools, "pkexec"), 0o755)
        shutil.chown(user_dir, "nobody", "nogroup")
        shutil.chown(home, "nobody", "nogroup")
        env = {"HOME": home, "PATH": tools + ":/usr/sbin:/usr/bin:/sbin:/bin",
               "TARNWICK_UPDATE_SERVER_URL": self.server.url}
        proc = subprocess.Popen([INSTALLED_BINARY], env=env, cwd=home, user="nobody", group="nogroup",
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_for_port(proc=proc)
            _, check = api("GET", "/api/update/check")
            api("POST", "/api/update/download",
                {"download_url": check["download_url"], "sha256": check["sha256"], "version": "0.1.5"})
            status = wait_state({"ready", "error"})
            self.assertEqual(status["state"], "ready", status)
            self.assertEqual(api("POST", "/api/update/install"), (200, {"status": "installing"}))
            status = wait_state({"error"})
            self.assertEqual(status["error"], "Installation failed: Administrator installation was declined or failed")
            with open(record) as f:
                self.assertEqual(json.load(f), [
                    "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", shutil.which("apt-get"), "install", "--yes",
                    "--no-remove", "-o", "DPkg::Lock::Timeout=120", status["target_file"]])
            self.assertIsNone(proc.poll(), "a declined installation leaves the application running")
            self.assertEqual(installed_version(), "0.1.0")
        finally:
            proc.terminate()
            proc.wait(timeout=10)

    def test_the_installed_binary_updates_its_package_and_restarts(self):
        self.assertEqual(installed_version(), "0.1.0")
        previous = os.environ.get("TARNWICK_BINARY")
        os.environ["TARNWICK_BINARY"] = INSTALLED_BINARY
        app = harness.TarnwickProcess(home=self.home, env={"TARNWICK_UPDATE_SERVER_URL": self.server.url})
        try:
            app.start()
            self.update_through_the_api(app)
        finally:
            if previous is None:
                del os.environ["TARNWICK_BINARY"]
            else:
                os.environ["TARNWICK_BINARY"] = previous
            app.stop()
            for stream in (app.proc.stdout, app.proc.stderr):
                stream.close()

        # Removing the package takes its files away again.
        dpkg("--purge", PACKAGE)
        self.assertIsNone(installed_version())
        self.assertFalse(os.path.exists(INSTALLED_BINARY))
        self.assertFalse(os.path.exists(RELEASE_FILE))

    def update_through_the_api(self, app):
        # The check offers the linux entry.
        code, check = api("GET", "/api/update/check")
        self.assertEqual(code, 200)
        self.assertEqual((check["update_available"], check["latest_version"], check["download_url"], check["sha256"]),
                         (True, "0.1.5", self.server.url + "/dl/probe.deb", self.digest))

        # A wrong checksum: the file is refused and deleted, nothing is ready to install, the package is unchanged.
        wrong = "0" * 64
        self.assertEqual(api("POST", "/api/update/download",
                             {"download_url": check["download_url"], "sha256": wrong, "version": "0.1.5"}),
                         (200, {"status": "started"}))
        status = wait_state({"ready", "error"})
        self.assertEqual(status["error"],
                         f"SHA-256 checksum mismatch! File rejected. (Expected: {wrong}, Got: {self.digest})")
        target = os.path.join(self.home, "Library", "Caches", "Tarnwick", "updates", "Tarnwick_Update_v0.1.5.deb")
        self.assertFalse(os.path.exists(target))
        self.assertEqual(api("POST", "/api/update/install"), (500, {"error": "No update ready to install"}))
        self.assertEqual(installed_version(), "0.1.0")

        # The verified download.
        self.assertEqual(api("POST", "/api/update/download",
                             {"download_url": check["download_url"], "sha256": check["sha256"], "version": "0.1.5"}),
                         (200, {"status": "started"}))
        status = wait_state({"ready", "error"})
        self.assertEqual((status["state"], status["target_file"]), ("ready", target), status)

        # Installation: the package tool installs it, the running process hands over to the installed binary.
        self.assertEqual(api("POST", "/api/update/install"), (200, {"status": "installing"}))
        try:
            self.assertEqual(app.proc.wait(timeout=300), 0)
        except subprocess.TimeoutExpired:
            self.fail(f"still running after the installation: {wait_state({'error'}, timeout=1)}")
        self.assertEqual(installed_version(), "0.1.5")
        with open(RELEASE_FILE) as f:
            self.assertEqual(f.read(), "0.1.5")
        self.assertIn(f'Update installed at "{INSTALLED_BINARY}", relaunching', app.log_text())

        harness.wait_for_port(timeout=30)
        self.assertEqual(api("GET", "/api/update/status")[1]["state"], "idle", "a new process answers")
        restarted = processes_running(INSTALLED_BINARY)
        self.assertEqual(len(restarted), 1, "the installed binary runs again, from the new package's file")
        os.kill(restarted[0], signal.SIGTERM)
        deadline = time.monotonic() + 15
        while processes_running(INSTALLED_BINARY) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_running(INSTALLED_BINARY), [])


if __name__ == "__main__":
    prerequisites()
    harness.run_tests()
