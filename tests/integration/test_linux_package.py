"""The Linux installation: the Debian package built from this build tree with cpack (its files, its computed
Depends, its version, the desktop entry and AppStream metainfo checked by the freedesktop and AppStream validators),
and the tree that `cmake --install --prefix` lays out, whose binary, started with a temporary HOME and no display,
serves its page and finds its speech worker script in share/tarnwick."""
import glob
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from support import harness

SOURCE = os.environ.get("TARNWICK_SOURCE_DIR", "")
BUILD = os.environ.get("TARNWICK_BUILD_DIR", "")
CMAKE = os.environ.get("TARNWICK_CMAKE", "cmake")
CPACK = os.environ.get("TARNWICK_CPACK", "cpack")
STANDIN = os.path.join(SOURCE, "tests", "fixtures", "faster_whisper")
APP_ID = "app.tarnwick.Tarnwick"
VERSION = "0.1.4"

EXPECTED_FILES = {
    "usr/bin/tarnwick",
    "usr/share/tarnwick/offline_worker.py",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"usr/share/icons/hicolor/192x192/apps/{APP_ID}.png",
    f"usr/share/icons/hicolor/512x512/apps/{APP_ID}.png",
}


def prerequisites():
    for tool in ("dpkg-deb", "dpkg-query", "dpkg-shlibdeps", "file", "readelf", "desktop-file-validate",
                 "appstreamcli"):
        if not shutil.which(tool):
            harness.skip(f"{tool} is not installed (scripts/install-deps.sh --test)")
    probe = subprocess.run(["/usr/bin/python3", "-c", "import pocketsphinx"], capture_output=True)
    if probe.returncode != 0:
        harness.skip("python3-pocketsphinx is not installed for /usr/bin/python3 (the speech-library stand-in)")
    if not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
        harness.skip("this build has no CPack configuration (not a Linux build?)")


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def owner_of(path):
    """The packages dpkg lists for a library file, trying the path as the loader found it and as resolved, each with
    and without the /usr prefix (merged-/usr systems reach one file by both)."""
    candidates = []
    for candidate in (path, os.path.realpath(path)):
        candidates += [candidate, candidate[4:] if candidate.startswith("/usr/") else "/usr" + candidate]
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        owners = [line for line in result.stdout.splitlines() if not line.startswith("diversion ")]
        if result.returncode == 0 and owners:
            names = {name.split(":")[0].strip() for name in owners[0].rsplit(": ", 1)[0].split(",")}
            return names | provided_by(names)
    raise AssertionError(f"no package holds {path}")


def provided_by(packages):
    """The virtual package names the packages provide (libspdlog1.10 provides libspdlog1.10-fmt9, the name its
    shlibs file gives dpkg-shlibdeps)."""
    text = run("dpkg-query", "-W", "-f", "${Provides}\n", *packages)
    return {entry.split()[0].split(":")[0] for entry in text.replace("\n", ",").split(",") if entry.strip()}


def packages_of_linked_libraries(binary):
    """For each soname the binary names in its dynamic section, the packages that hold the file the loader picks."""
    needed = [line.split("[", 1)[1].split("]", 1)[0] for line in run("readelf", "-d", binary).splitlines()
              if "(NEEDED)" in line]
    resolved = {}
    for line in run("ldd", binary).splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if arrow and rest.startswith("/"):
            resolved[name] = rest.split(" (", 1)[0]
    return {soname: owner_of(resolved[soname]) for soname in needed}


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarnwick-package-")
        # The package is made here from the built tree; cpack's own build step finds nothing left to build.
        started = time.monotonic()
        config = os.path.join(BUILD, "CPackConfig.cmake")
        made = subprocess.run([CPACK, "-G", "DEB", "--config", config, "-B", cls.work],
                              capture_output=True, text=True, cwd=BUILD)
        assert made.returncode == 0, f"cpack failed ({made.returncode}):\n{made.stdout[-3000:]}{made.stderr[-3000:]}"
        print(f"cpack took {time.monotonic() - started:.1f} s", flush=True)
        debs = glob.glob(os.path.join(cls.work, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.tree = os.path.join(cls.work, "tree")
        run("dpkg-deb", "-x", cls.deb, cls.tree)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_name_version_and_file_name(self):
        architecture = run("dpkg", "--print-architecture").strip()
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture")),
                         ("tarnwick", VERSION, architecture))
        self.assertEqual(os.path.basename(self.deb), f"tarnwick_{VERSION}_{architecture}.deb")

    def test_the_package_holds_the_installed_tree_and_nothing_else(self):
        listing = run("dpkg-deb", "-c", self.deb).splitlines()
        files = {line.split()[-1].lstrip("./") for line in listing if not line.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        modes = {line.split()[-1].lstrip("./"): line.split()[0] for line in listing}
        self.assertEqual(modes["usr/bin/tarnwick"], "-rwxr-xr-x")
        self.assertEqual(modes["usr/share/tarnwick/offline_worker.py"], "-rw-r--r--")
        # Shipped without the debug information of a RelWithDebInfo build.
        sections = run("readelf", "-S", "-W", os.path.join(self.tree, "usr/bin/tarnwick"))
        self.assertNotIn(".debug_info", sections)

    def test_depends_are_the_linked_libraries_packages_plus_python(self):
        depends = [entry.strip() for entry in self.field("Depends").split(",")]
        names = {entry.split()[0] for entry in depends}
        self.assertIn("python3", depends)
        self.assertIn("python3-venv", depends)
        # Wayland paste: the clipboard tool is needed, the virtual-keyboard tool recommended.
        self.assertIn("wl-clipboard", depends)
        self.assertEqual(self.field("Recommends"), "wtype")
        owners = packages_of_linked_libraries(os.path.join(self.tree, "usr/bin/tarnwick"))
        self.assertIn("libportaudio.so.2", owners)
        self.assertIn("libcurl.so.4", owners)
        # Every library the binary links directly is depended on through the package that holds it or a name that
        # package provides, the C library with a minimum version.
        for soname, packages in owners.items():
            self.assertTrue(packages & names, f"{soname} of {packages} is missing from {depends}")
        libc = [entry for entry in depends if entry.split()[0] == "libc6"]
        self.assertTrue(libc and ">=" in libc[0], depends)

    def test_desktop_entry_validates_and_names_the_installed_icon(self):
        desktop = os.path.join(self.tree, "usr/share/applications", APP_ID + ".desktop")
        self.assertEqual(run("desktop-file-validate", desktop), "", "no errors, no warnings")
        with open(desktop, encoding="utf-8") as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["Name"], "Tarnwick")
        self.assertEqual(entry["Exec"], "tarnwick")
        self.assertEqual(entry["Categories"], "Utility;Accessibility;")
        self.assertEqual(entry["Icon"], APP_ID)
        for size in (192, 512):
            icon = os.path.join(self.tree, f"usr/share/icons/hicolor/{size}x{size}/apps/{entry['Icon']}.png")
            self.assertEqual(png_size(icon), (size, size))
        self.assertTrue(os.access(os.path.join(self.tree, "usr/bin", entry["Exec"]), os.X_OK))

    def test_metainfo_validates_and_lists_this_release(self):
        metainfo = os.path.join(self.tree, "usr/share/metainfo", APP_ID + ".metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"<id>{APP_ID}</id>", text)
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', text)
        self.assertIn(f'<release version="{VERSION}"', text)


class InstalledTreeTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tarnwick-installed-")
        self.prefix = os.path.join(self.work, "prefix")
        run(CMAKE, "--install", BUILD, "--prefix", self.prefix)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_the_installed_binary_serves_its_page_and_finds_its_worker(self):
        binary = os.path.join(self.prefix, "bin", "tarnwick")
        self.assertTrue(os.path.exists(os.path.join(self.prefix, "share", "tarnwick", "offline_worker.py")))
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "bin", "offline_worker.py")))

        home = os.path.join(self.work, "home")
        models = os.path.join(home, "Library", "Application Support", "Tarnwick", "models", "base")
        os.makedirs(models)
        for name in ("config.json", "model.bin", "tokenizer.json", "vocabulary.txt"):
            with open(os.path.join(models, name), "w") as f:
                f.write("stand-in")
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
        env = {"PATH": bin_dir, "PYTHONPATH": STANDIN, "TARNWICK_UPDATE_SERVER_URL": "http://127.0.0.1:9"}

        previous = os.environ.get("TARNWICK_BINARY")
        os.environ["TARNWICK_BINARY"] = binary
        try:
            with harness.TarnwickProcess(home=home, env=env) as app:
                page = harness.http_raw(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\n\r\n".encode())
                head, _, body = page.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                with open(os.path.join(SOURCE, "assets", "settings.html"), "rb") as f:
                    self.assertEqual(body, f.read())

                # The version the package carries is the one the binary reports.
                check = harness.http_raw(
                    f"GET /api/update/check HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\n\r\n".encode())
                self.assertEqual(json.loads(check.partition(b"\r\n\r\n")[2])["current_version"], VERSION)

                # Saving an offline configuration starts the speech worker: only the installed share/tarnwick copy of
                # the script can be found from bin/ (the working directory is the empty HOME).
                config = harness.http_raw(
                    f"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\n\r\n".encode())
                record = json.loads(config.partition(b"\r\n\r\n")[2])
                record["mode"] = "offline"
                body = json.dumps(record).encode()
                saved = harness.http_raw(
                    f"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Length: {len(body)}"
                    f"\r\n\r\n".encode() + body)
                self.assertTrue(saved.startswith(b"HTTP/1.1 200 OK\r\n"), saved)
                deadline = time.monotonic() + 30
                while "Offline speech worker daemon initialized for tier: 'base'" not in app.log_text():
                    self.assertLess(time.monotonic(), deadline, app.log_text()[-2000:])
                    time.sleep(0.05)
        finally:
            if previous is None:
                del os.environ["TARNWICK_BINARY"]
            else:
                os.environ["TARNWICK_BINARY"] = previous


if __name__ == "__main__":
    prerequisites()
    harness.run_tests()
