#!/usr/bin/env python3
"""Checks the macOS application bundle's pieces that can be checked without a Mac: the Info.plist that the build
renders (TARNWICK_INFO_PLIST) parses as a property list and carries the keys the bundle needs (local networking
allowed by App Transport Security, the same minimum macOS as the compiler's deployment target), and the icon
(TARNWICK_BUNDLE_ICON) is a well-formed .icns file of PNG images of the sizes its entry types promise, up to 512@2x.

The step that finishes the bundle after each link (TARNWICK_FINISH_BUNDLE) runs here against stand-ins of Apple's
otool, install_name_tool and codesign that act on small fake binaries (a JSON text of their install name and load
commands): it must copy every non-system library into Contents/Frameworks under an @rpath name, fail on a library
outside the bundle and the system, and sign the libraries and then the bundle with the configured identity. A scratch
project that includes bundle.cmake (TARNWICK_BUNDLE_CMAKE) must run that step after the link."""
import json
import os
import plistlib
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

# icns entry types holding PNG data, and the pixel size each one stands for.
PNG_ICON_TYPES = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256, b"ic09": 512, b"ic10": 1024}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def check_plist(path, version, deployment_target):
    problems = []
    with open(path, "rb") as f:
        plist = plistlib.load(f)
    expected = {
        "CFBundleExecutable": "Tarnwick",
        "CFBundleName": "Tarnwick",
        "CFBundlePackageType": "APPL",
        "CFBundleIconFile": "Tarnwick.icns",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "NSPrincipalClass": "NSApplication",
        "NSHighResolutionCapable": True,
    }
    for key, value in expected.items():
        if plist.get(key) != value:
            problems.append(f"{key} is {plist.get(key)!r}, expected {value!r}")
    identifier = plist.get("CFBundleIdentifier", "")
    if not identifier or any(not (c.isalnum() or c in ".-") for c in identifier) or "." not in identifier:
        problems.append(f"CFBundleIdentifier {identifier!r} is not a reverse-DNS identifier")
    usage = plist.get("NSMicrophoneUsageDescription", "")
    if len(usage.strip()) < 10 or "@" in usage:
        problems.append(f"NSMicrophoneUsageDescription {usage!r} is missing or not rendered")
    ats = plist.get("NSAppTransportSecurity")
    if not isinstance(ats, dict) or ats.get("NSAllowsLocalNetworking") is not True:
        problems.append(f"NSAppTransportSecurity is {ats!r}: the views' 127.0.0.1 pages need NSAllowsLocalNetworking")
    if not deployment_target or plist.get("LSMinimumSystemVersion") != deployment_target:
        problems.append(f"LSMinimumSystemVersion {plist.get('LSMinimumSystemVersion')!r} differs from the deployment "
                        f"target {deployment_target!r}")
    for key, value in plist.items():
        if isinstance(value, str) and "@" in value:
            problems.append(f"{key} still holds a template variable: {value!r}")
    return problems


def check_icns(path):
    data = Path(path).read_bytes()
    if data[:4] != b"icns":
        return ["the icon does not start with the icns magic"]
    if struct.unpack(">I", data[4:8])[0] != len(data):
        return ["the icon's total length does not match its size"]
    problems, sizes, offset = [], [], 8
    while offset < len(data):
        if offset + 8 > len(data):
            return problems + [f"a truncated entry header at byte {offset}"]
        kind, length = data[offset:offset + 4], struct.unpack(">I", data[offset + 4:offset + 8])[0]
        if length < 8 or offset + length > len(data):
            return problems + [f"entry {kind!r} has a bad length {length}"]
        body = data[offset + 8:offset + length]
        if kind in PNG_ICON_TYPES:
            if body[:8] != PNG_SIGNATURE or body[12:16] != b"IHDR":
                problems.append(f"entry {kind!r} is not a PNG image")
            else:
                width, height = struct.unpack(">II", body[16:24])
                if (width, height) != (PNG_ICON_TYPES[kind],) * 2:
                    problems.append(f"entry {kind!r} is {width}x{height}, expected {PNG_ICON_TYPES[kind]} square")
                sizes.append(width)
        offset += length
    missing = {16, 32, 128, 256, 512, 1024} - set(sizes)
    if missing:
        problems.append(f"the icon lacks the {sorted(missing)} pixel images (has {sorted(sizes)})")
    return problems


# Stand-ins for Apple's tools. A fake binary is a JSON text {"id": install name or null, "loads": [...]}.
FAKE_OTOOL = """#!/usr/bin/env python3
import json, sys
assert sys.argv[1] == "-L", sys.argv
record = json.load(open(sys.argv[2]))
print(sys.argv[2] + ":")
for name in ([record["id"]] if record["id"] else []) + record["loads"]:
    print("\\t" + name + " (compatibility version 1.0.0, current version 1.0.0)")
"""
FAKE_INSTALL_NAME_TOOL = """#!/usr/bin/env python3
import json, sys
path = sys.argv[-1]
record = json.load(open(path))
if sys.argv[1] == "-id":
    record["id"] = sys.argv[2]
elif sys.argv[1] == "-change":
    record["loads"] = [sys.argv[3] if name == sys.argv[2] else name for name in record["loads"]]
else:
    sys.exit("unexpected arguments: " + repr(sys.argv))
json.dump(record, open(path, "w"))
"""
FAKE_CODESIGN = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["CODESIGN_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
"""


class FakeMac:
    """A scratch folder with the stand-in tools, a Homebrew-like prefix and a freshly linked Tarnwick.app."""

    def __init__(self, root):
        self.root = Path(root)
        self.tools = self.root / "tools"
        self.tools.mkdir()
        for name, text in (("otool", FAKE_OTOOL), ("install_name_tool", FAKE_INSTALL_NAME_TOOL),
                           ("codesign", FAKE_CODESIGN)):
            tool = self.tools / name
            tool.write_text(text)
            tool.chmod(stat.S_IRWXU)
        self.prefix = self.root / "opt" / "homebrew"
        self.app = self.root / "Tarnwick.app"
        (self.app / "Contents" / "MacOS").mkdir(parents=True)
        self.log = self.root / "codesign.log"

    def library(self, name, loads=()):
        path = self.prefix / "lib" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"id": str(path), "loads": list(loads)}))
        path.chmod(0o444)  # Homebrew's libraries are read-only
        return str(path)

    def executable(self, loads):
        (self.app / "Contents" / "MacOS" / "Tarnwick").write_text(json.dumps({"id": None, "loads": loads}))

    def read(self, *parts):
        return json.loads((self.app / "Contents").joinpath(*parts).read_text())

    def finish(self, script, identity, hardened=False):
        args = [os.environ.get("CMAKE_COMMAND", "cmake"), f"-DAPP={self.app}", "-DEXECUTABLE=Tarnwick",
                f"-DIDENTITY={identity}", "-DENTITLEMENTS=/entitlements",
                f"-DHARDENED_RUNTIME={'ON' if hardened else 'OFF'}",
                f"-DOTOOL={self.tools / 'otool'}", f"-DINSTALL_NAME_TOOL={self.tools / 'install_name_tool'}",
                f"-DCODESIGN={self.tools / 'codesign'}", "-P", script]
        env = dict(os.environ, CODESIGN_LOG=str(self.log))
        return subprocess.run(args, capture_output=True, text=True, env=env)

    def signings(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []


def check_finish_bundle(script):
    problems = []
    system = "/usr/lib/libSystem.B.dylib"
    with tempfile.TemporaryDirectory(prefix="tarnwick-bundle-") as scratch:
        mac = FakeMac(scratch)
        crypto = mac.library("libcrypto.3.dylib", [system])
        ssl = mac.library("libssl.3.dylib", [crypto, system])
        portaudio = mac.library("libportaudio.2.dylib", [system, "/System/Library/Frameworks/CoreAudio.framework/"
                                                                  "Versions/A/CoreAudio"])
        mac.executable([system, portaudio, ssl, crypto])
        result = mac.finish(script, "Tarnwick Local Signing", hardened=True)
        if result.returncode != 0:
            return [f"finishing a bundle with Homebrew libraries failed:\n{result.stdout}{result.stderr}"]
        expected_exe = [system, "@rpath/libportaudio.2.dylib", "@rpath/libssl.3.dylib", "@rpath/libcrypto.3.dylib"]
        if mac.read("MacOS", "Tarnwick")["loads"] != expected_exe:
            problems.append(f"the executable loads {mac.read('MacOS', 'Tarnwick')['loads']}, expected {expected_exe}")
        bundled = sorted(p.name for p in (mac.app / "Contents" / "Frameworks").iterdir())
        if bundled != ["libcrypto.3.dylib", "libportaudio.2.dylib", "libssl.3.dylib"]:
            problems.append(f"Contents/Frameworks holds {bundled}")
        else:
            ssl_copy = mac.read("Frameworks", "libssl.3.dylib")
            if ssl_copy != {"id": "@rpath/libssl.3.dylib", "loads": ["@rpath/libcrypto.3.dylib", system]}:
                problems.append(f"the bundled libssl is {ssl_copy} (its own name and its libcrypto not rewritten)")
        signings = mac.signings()
        signed = [Path(call[-1]).name for call in signings]
        if not signed or signed[-1] != "Tarnwick.app" or sorted(signed[:-1]) != bundled:
            problems.append(f"codesign signed {signed}: the bundled libraries, then the bundle last")
        else:
            last = signings[-1]
            wanted = ["--sign", "Tarnwick Local Signing"]
            if last[last.index("--sign"):last.index("--sign") + 2] != wanted or "--entitlements" not in last \
                    or "runtime" not in last:
                problems.append(f"the bundle was signed with {last}: the identity, the entitlements and the hardened "
                                f"runtime are wanted")

    # A library that is neither in the bundle nor the system's, and one that cannot be found, fail the build.
    for loads, why in ((["@rpath/libmissing.dylib"], "a library named in the bundle that is not there"),
                       (["/opt/nowhere/libgone.1.dylib"], "a library that does not exist")):
        with tempfile.TemporaryDirectory(prefix="tarnwick-bundle-") as scratch:
            mac = FakeMac(scratch)
            mac.executable([system, *loads])
            result = mac.finish(script, "-")
            if result.returncode == 0 or loads[0] not in result.stderr:
                problems.append(f"finishing a bundle that loads {why} did not fail naming it:\n{result.stderr}")
            if mac.signings():
                problems.append(f"a bundle that loads {why} was signed anyway")
    return problems


def check_post_build_step(bundle_cmake):
    """A scratch project with a bundle target: its build runs the finishing step with the configured identity."""
    with tempfile.TemporaryDirectory(prefix="tarnwick-bundle-project-") as scratch:
        source = Path(scratch) / "source"
        (source / "scripts").mkdir(parents=True)
        (source / "scripts" / "offline_worker.py").write_text("")
        (source / "main.c").write_text("int main(void) { return 0; }\n")
        (source / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(probe VERSION 1.0 LANGUAGES C)\n"
            "add_executable(tarnwick main.c)\n"
            f"include({bundle_cmake})\ntarnwick_make_app_bundle(tarnwick)\n")
        build = Path(scratch) / "build"
        result = subprocess.run([os.environ.get("CMAKE_COMMAND", "cmake"), "-S", str(source), "-B", str(build),
                                 "-G", "Ninja", "-DTARNWICK_CODESIGN_IDENTITY=Probe Identity"],
                                capture_output=True, text=True)
        if result.returncode != 0:
            return [f"a project using bundle.cmake does not configure:\n{result.stdout}{result.stderr}"]
        rules = (build / "build.ninja").read_text()
        if "finish_bundle.cmake" not in rules or "-DIDENTITY=Probe Identity" not in rules:
            return ["the bundle target's build does not finish and sign the bundle with the configured identity"]
    return []


def main():
    plist_path = os.environ.get("TARNWICK_INFO_PLIST")
    icon_path = os.environ.get("TARNWICK_BUNDLE_ICON")
    version = os.environ.get("TARNWICK_VERSION")
    finish_script = os.environ.get("TARNWICK_FINISH_BUNDLE")
    bundle_cmake = os.environ.get("TARNWICK_BUNDLE_CMAKE")
    if not (plist_path and icon_path and version and finish_script and bundle_cmake):
        print("FAIL: TARNWICK_INFO_PLIST, TARNWICK_BUNDLE_ICON, TARNWICK_VERSION, TARNWICK_FINISH_BUNDLE and "
              "TARNWICK_BUNDLE_CMAKE must be set")
        return 1
    deployment_target = os.environ.get("TARNWICK_DEPLOYMENT_TARGET", "")
    checks = [
        ("Info.plist", lambda: check_plist(plist_path, version, deployment_target)),
        ("icon", lambda: check_icns(icon_path)),
        ("finishing the bundle", lambda: check_finish_bundle(finish_script)),
        ("the bundle target", lambda: check_post_build_step(bundle_cmake)),
    ]
    failed = 0
    for name, check in checks:
        problems = check()
        for problem in problems:
            print(f"FAIL {name}: {problem}")
        if not problems:
            print(f"ok   {name}")
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
