"""A Python package index on loopback for the offline setup's speech runtime, with wheels built by the test.

The wheels carry the names of the real packages, so the application's pip command ("faster-whisper",
"ctranslate2") installs them as it would from the public index:

- faster-whisper: the speech-library stand-in of tests/fixtures/faster_whisper, depending on ctranslate2 and
  pocketsphinx like the real library depends on its own native pieces;
- ctranslate2: an empty package of that name;
- pocketsphinx: Debian's python3-pocketsphinx (with the sphinxbase module it imports), repackaged from the files
  installed for /usr/bin/python3. The stand-in recognises speech with it, and a virtual environment does not see the
  system's packages, so the environment's pip installs it from the index like any other dependency.

Index (PEP 503 "simple" pages) and files are served over HTTP on 127.0.0.1; `mode` turns it into an index that
answers 404 to everything, or one that stalls (accepts and never answers) so pip's own time-out applies. Every
request path is recorded.
"""
import base64
import hashlib
import os
import re
import sys
import sysconfig
import threading
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SOURCE = os.environ.get("TARNWICK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STANDIN = os.path.join(SOURCE, "tests", "fixtures", "faster_whisper", "faster_whisper")
SYSTEM_PACKAGES = "/usr/lib/python3/dist-packages"


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def build_wheel(folder, name, version, files, requires=(), tag="py3-none-any"):
    """Writes a wheel holding `files` ({path in the wheel: bytes}) and returns its path."""
    dist = re.sub(r"[-_.]+", "_", name)
    info = f"{dist}-{version}.dist-info"
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    metadata += "".join(f"Requires-Dist: {r}\n" for r in requires)
    purelib = "true" if tag.endswith("-none-any") else "false"
    contents = dict(files)
    contents[f"{info}/METADATA"] = metadata.encode()
    contents[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: tarnwick-tests\nRoot-Is-Purelib: {purelib}\n"
                                 f"Tag: {tag}\n").encode()
    record = "".join(f"{path},{_record_hash(data)},{len(data)}\n" for path, data in contents.items())
    record += f"{info}/RECORD,,\n"
    path = os.path.join(folder, f"{dist}-{version}-{tag}.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in contents.items():
            wheel.writestr(member, data)
        wheel.writestr(f"{info}/RECORD", record)
    return path


def _tree(root, prefix):
    """{prefix/relative path: bytes} of the files under `root`, compiled caches left out."""
    out = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in names:
            if name.endswith(".pyc"):
                continue
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                out[os.path.join(prefix, os.path.relpath(full, root)).replace(os.sep, "/")] = f.read()
    return out


def interpreter_tag():
    """The wheel tag of a binary package for the interpreter running this test (Debian's, the one that makes the
    environment)."""
    version = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{version}-{version}-{platform}"


def system_pocketsphinx_available():
    return all(os.path.isdir(os.path.join(SYSTEM_PACKAGES, m)) for m in ("pocketsphinx", "sphinxbase"))


def build_speech_wheels(folder, with_pocketsphinx_dependency=True):
    """The three wheels the stand-in needs. Without the dependency, faster-whisper installs but cannot import."""
    requires = ["ctranslate2"] + (["pocketsphinx"] if with_pocketsphinx_dependency else [])
    wheels = [
        build_wheel(folder, "faster-whisper", "1.0.0", _tree(STANDIN, "faster_whisper"), requires),
        build_wheel(folder, "ctranslate2", "4.0.0", {"ctranslate2/__init__.py": b'__version__ = "4.0.0"\n'}),
    ]
    binary = {}
    for module in ("pocketsphinx", "sphinxbase"):
        binary.update(_tree(os.path.join(SYSTEM_PACKAGES, module), module))
    wheels.append(build_wheel(folder, "pocketsphinx", "0.1.15", binary, tag=interpreter_tag()))
    return wheels


def project_of(wheel_path):
    return normalized(os.path.basename(wheel_path).split("-")[0])


class PackageIndex:
    """Serves /simple/<project>/ pages and /files/<wheel> for the wheels it is given. Use as a context manager."""

    def __init__(self, wheels=()):
        self.mode = "ok"  # "ok", "404" or "stall"
        self.requests = []
        self._wheels = {}
        self._release = threading.Event()
        self.serve(wheels)
        index = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                index.requests.append(self.path)
                if index.mode == "stall":
                    index._release.wait(120)
                    return
                body = None if index.mode == "404" else index._page(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "9")
                    self.end_headers()
                    self.wfile.write(b"not found")
                    return
                content_type = "text/html" if self.path.startswith("/simple/") else "application/octet-stream"
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def serve(self, wheels):
        """Replaces the served wheels."""
        self._wheels = {os.path.basename(w): w for w in wheels}

    def _page(self, path):
        path = path.split("?", 1)[0]
        if path.startswith("/simple/"):
            project = normalized(path[len("/simple/"):].strip("/"))
            links = []
            for name, wheel in sorted(self._wheels.items()):
                if project_of(wheel) == project:
                    with open(wheel, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                    links.append(f'<a href="/files/{name}#sha256={digest}">{name}</a><br>')
            if not links:
                return None
            return ("<!DOCTYPE html><html><body>" + "".join(links) + "</body></html>").encode()
        if path.startswith("/files/"):
            wheel = self._wheels.get(path[len("/files/"):])
            if wheel:
                with open(wheel, "rb") as f:
                    return f.read()
        return None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/simple/"

    def projects_asked(self):
        return [normalized(p[len("/simple/"):].strip("/")) for p in self.requests if p.startswith("/simple/")]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()


def pip_environment(index, timeout_s=5):
    """What a user's pip configuration would say, pointed at `index`: only it is asked, quickly given up on."""
    return {"PIP_INDEX_URL": index.url, "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PIP_NO_CACHE_DIR": "1", "PIP_TIMEOUT": str(timeout_s), "PIP_RETRIES": "0",
            "PIP_NO_INPUT": "1"}
