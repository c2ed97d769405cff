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


# Stand-ins for Apple's tools. A fake binary is a JSON text {"id": install name or null, "loads": [...],
# "minimum": [[load command, version], ...] (one per architecture)}. otool -l prints the minimum macOS the way the
# real one does: LC_BUILD_VERSION's minos (followed by its build tools, whose "version" lines are not the minimum) or
# LC_VERSION_MIN_MACOSX's version, between other load commands; a universal file lists each architecture.
FAKE_OTOOL = """#!/usr/bin/env python3
import json, sys
option, path = sys.argv[1:]
record = json.load(open(path))
if option == "-L":
    print(path + ":")
    for name in ([record["id"]] if record["id"] else []) + record["loads"]:
        print("\\t" + name + " (compatibility version 1.0.0, current version 1.0.0)")
elif option == "-l":
    architectures = ["arm64", "x86_64"] if len(record["minimum"]) > 1 else [None]
    for architecture, (command, version) in zip(architectures, record["minimum"]):
        print(f"{path} (architecture {architecture}):" if architecture else f"{path}:")
        print("Load command 0\\n      cmd LC_SEGMENT_64\\n  cmdsize 72\\n  segname __TEXT")
        if command == "LC_BUILD_VERSION":
            print(f"Load command 1\\n      cmd LC_BUILD_VERSION\\n  cmdsize 32\\n platform 1\\n    minos {version}\\n"
                  "      sdk 14.2\\n   ntools 1\\n     tool 3\\n  version 1015.7")
        else:
            print(f"Load command 1\\n      cmd LC_VERSION_MIN_MACOSX\\n  cmdsize 16\\n  version {version}\\n"
                  "      sdk 14.2")
        print("Load command 2\\n      cmd LC_SOURCE_VERSION\\n  cmdsize 16\\n  version 99.0")
else:
    sys.exit("unexpected arguments: " + repr(sys.argv))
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

    def library(self, name, loads=(), minimum=(("LC_BUILD_VERSION", "11.0"),)):
        path = self.prefix / "lib" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"id": str(path), "loads": list(loads), "minimum": [list(m) for m in minimum]}))
        path.chmod(0o444)  # Homebrew's libraries are read-only
        return str(path)

    def executable(self, loads):
        (self.app / "Contents" / "MacOS" / "Tarnwick").write_text(
            json.dumps({"id": None, "loads": loads, "minimum": [["LC_BUILD_VERSION", "12.0"]]}))

    def read(self, *parts):
        return json.loads((self.app / "Contents").joinpath(*parts).read_text())

    def finish(self, script, identity, hardened=False, deployment_target="12.0"):
        args = [os.environ.get("CMAKE_COMMAND", "cmake"), f"-DAPP={self.app}", "-DEXECUTABLE=Tarnwick",
                f"-DIDENTITY={identity}", "-DENTITLEMENTS=/entitlements",
                f"-DHARDENED_RUNTIME={'ON' if hardened else 'OFF'}", f"-DDEPLOYMENT_TARGET={deployment_target}",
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
        # Built for 10.15 (the older load command), exactly 12.0, and universal with 11.0 and 12.0: all fit 12.0.
        crypto = mac.library("libcrypto.3.dylib", [system], minimum=[("LC_VERSION_MIN_MACOSX", "10.15")])
        ssl = mac.library("libssl.3.dylib", [crypto, system], minimum=[("LC_BUILD_VERSION", "12.0")])
        portaudio = mac.library("libportaudio.2.dylib", [system, "/System/Library/Frameworks/CoreAudio.framework/"
                                                                  "Versions/A/CoreAudio"],
                                minimum=[("LC_BUILD_VERSION", "12.0"), ("LC_VERSION_MIN_MACOSX", "11.0")])
        mac.executable([system, portaudio, ssl, crypto])
        result = mac.finish(script, DEVELOPER_ID, hardened=True)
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
            del ssl_copy["minimum"]
            if ssl_copy != {"id": "@rpath/libssl.3.dylib", "loads": ["@rpath/libcrypto.3.dylib", system]}:
                problems.append(f"the bundled libssl is {ssl_copy} (its own name and its libcrypto not rewritten)")
        signings = mac.signings()
        signed = [Path(call[-1]).name for call in signings]
        if not signed or signed[-1] != "Tarnwick.app" or sorted(signed[:-1]) != bundled:
            problems.append(f"codesign signed {signed}: the bundled libraries, then the bundle last")
        else:
            last = signings[-1]
            wanted = ["--sign", DEVELOPER_ID]
            if last[last.index("--sign"):last.index("--sign") + 2] != wanted or "--entitlements" not in last \
                    or "runtime" not in last:
                problems.append(f"the bundle was signed with {last}: the identity, the entitlements and the hardened "
                                f"runtime are wanted")

    problems += check_library_minimum(script)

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


def check_library_minimum(script):
    """A bundled library built for a newer macOS than the deployment target fails the build, naming it, unsigned."""
    problems = []
    system = "/usr/lib/libSystem.B.dylib"
    # Universal, its arm64 half built on a macOS 14 machine: too new for 12.0, right for 14.0.
    for target, fails in (("12.0", True), ("14.0", False)):
        with tempfile.TemporaryDirectory(prefix="tarnwick-bundle-") as scratch:
            mac = FakeMac(scratch)
            portaudio = mac.library("libportaudio.2.dylib", [system],
                                    minimum=[("LC_BUILD_VERSION", "14.0"), ("LC_BUILD_VERSION", "11.0")])
            fmt = mac.library("libfmt.10.dylib", [system], minimum=[("LC_BUILD_VERSION", "13.0")])
            mac.executable([system, portaudio, fmt])
            result = mac.finish(script, "-", deployment_target=target)
            if not fails and result.returncode != 0:
                problems.append(f"libraries for macOS 14.0 and 13.0 failed a bundle for {target}:\n{result.stderr}")
            elif fails and (result.returncode == 0 or "libportaudio.2.dylib needs macOS 14.0" not in result.stderr
                            or "libfmt.10.dylib needs macOS 13.0" not in result.stderr):
                problems.append(f"a bundle for macOS {target} took libraries built for 14.0 and 13.0 without naming "
                                f"them:\n{result.stderr}")
            elif fails and mac.signings():
                problems.append("a bundle with libraries too new for its deployment target was signed anyway")
    return problems


# An identity Apple issued to a team, as its certificates are named.
DEVELOPER_ID = "Developer ID Application: Jane Appleseed (AB12CD34EF)"


class ProbeProject:
    """A scratch project whose executable becomes the bundle, configured again for each choice in one build folder
    (the compiler is looked for once). Every choice is passed each time, so none carries over from the last."""

    def __init__(self, root, bundle_cmake):
        self.source = Path(root) / "source"
        self.build = Path(root) / "build"
        (self.source / "scripts").mkdir(parents=True)
        (self.source / "scripts" / "offline_worker.py").write_text("")
        (self.source / "main.c").write_text("int main(void) { return 0; }\n")
        (self.source / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(probe VERSION 1.0 LANGUAGES C)\n"
            "add_executable(tarnwick main.c)\n"
            f"include({bundle_cmake})\ntarnwick_make_app_bundle(tarnwick)\n")

    def configure(self, identity="-", hardened="OFF", notary_profile="", deployment_target="12.0"):
        options = [f"-DTARNWICK_CODESIGN_IDENTITY={identity}", f"-DTARNWICK_CODESIGN_HARDENED_RUNTIME={hardened}",
                   f"-DTARNWICK_NOTARY_PROFILE={notary_profile}", f"-DCMAKE_OSX_DEPLOYMENT_TARGET={deployment_target}"]
        return subprocess.run([os.environ.get("CMAKE_COMMAND", "cmake"), "-S", str(self.source), "-B",
                               str(self.build), "-G", "Ninja", *options], capture_output=True, text=True)

    def rules(self):
        return (self.build / "build.ninja").read_text()


def check_post_build_step(project):
    """The bundle target's build runs the finishing step with the configured identity and deployment target, and its
    Info.plist promises the deployment target the compiler was given."""
    result = project.configure(identity="Probe Identity", deployment_target="13.5")
    if result.returncode != 0:
        return [f"a project using bundle.cmake does not configure:\n{result.stdout}{result.stderr}"]
    problems = []
    rules = project.rules()
    if "finish_bundle.cmake" not in rules or "-DIDENTITY=Probe Identity" not in rules:
        problems.append("the bundle target's build does not finish and sign the bundle with the configured identity")
    if "-DDEPLOYMENT_TARGET=13.5" not in rules:
        problems.append("the finishing step is not told the deployment target 13.5")
    with open(project.build / "Info.plist", "rb") as f:
        minimum = plistlib.load(f).get("LSMinimumSystemVersion")
    if minimum != "13.5":
        problems.append(f"with the deployment target 13.5 the Info.plist's LSMinimumSystemVersion is {minimum!r}")
    if "notarize_macos.sh" in rules:
        problems.append("a notarize target exists although no notary credentials were given")
    return problems


def check_signing_choices(project):
    """The hardened runtime is refused with an identity that has no team (ad hoc, self-signed), with a message, and
    the notarize target exists only with credentials and the hardened runtime."""
    problems = []
    refused = "TARNWICK_CODESIGN_HARDENED_RUNTIME=ON needs a signing identity Apple issued to a team"
    cases = [
        (dict(identity="-", hardened="ON"), refused),
        (dict(identity="Tarnwick Local Signing", hardened="ON"), refused),
        (dict(identity="Developer ID Application: no team", hardened="ON"), refused),
        (dict(identity=DEVELOPER_ID, notary_profile="tarnwick-notary"),
         "the notary service accepts only bundles signed with the hardened runtime"),
        (dict(identity="Tarnwick Local Signing", hardened="OFF"), None),
        (dict(identity=DEVELOPER_ID, hardened="ON", notary_profile="tarnwick-notary"), None),
    ]
    for choice, refusal in cases:
        result = project.configure(**choice)
        output = " ".join((result.stdout + result.stderr).split())
        if refusal and (result.returncode == 0 or refusal not in output):
            problems.append(f"configuring with {choice} was not refused with a message:\n{result.stderr}")
        elif not refusal and result.returncode != 0:
            problems.append(f"configuring with {choice} failed:\n{result.stderr}")
    # The last choice: credentials and the hardened runtime.
    rules = project.rules()
    if "notarize_macos.sh" not in rules or "TARNWICK_NOTARY_PROFILE=tarnwick-notary" not in rules:
        problems.append("no notarize target with a notary profile and the hardened runtime")
    return problems


# Stand-ins for xcrun (notarytool and stapler; the notary service is Apple's and out of reach) and ditto: each records
# its arguments; notarytool answers with the verdict in FAKE_NOTARY_STATUS.
FAKE_XCRUN = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["NOTARY_LOG"], "a") as log:
    log.write(json.dumps(["xcrun", *sys.argv[1:]]) + "\\n")
if sys.argv[1:3] == ["notarytool", "submit"]:
    status = os.environ["FAKE_NOTARY_STATUS"]
    if sys.argv[3].endswith(".dmg"):
        status = os.environ.get("FAKE_NOTARY_STATUS_DMG", status)
    print(json.dumps({"id": "5e1f0c2a-77d4-4a8e-9b1e-0d9b2f3c4e5f", "message": "Processing complete",
                      "status": status}, indent=2))
elif sys.argv[1:3] == ["notarytool", "log"]:
    print('{"issues": [{"message": "The binary is not signed with a valid Developer ID certificate."}]}')
"""
FAKE_DITTO = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["NOTARY_LOG"], "a") as log:
    log.write(json.dumps(["ditto", *sys.argv[1:]]) + "\\n")
open(sys.argv[-1], "w").write("zip")
"""


# Stand-ins for the rest of the release's tools: each records its arguments; hdiutil also records what the image's
# source folder holds (and where its Applications link points) and writes the image; codesign fails on request.
FAKE_RELEASE_TOOL = """#!/usr/bin/env python3
import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["NOTARY_LOG"], "a") as log:
    log.write(json.dumps([name, *sys.argv[1:]]) + "\\n")
    if name == "hdiutil" and sys.argv[1] == "create":
        source = sys.argv[sys.argv.index("-srcfolder") + 1]
        link = os.path.join(source, "Applications")
        log.write(json.dumps(["image holds", sorted(os.listdir(source)),
                              os.readlink(link) if os.path.islink(link) else None]) + "\\n")
        open(sys.argv[-1], "w").write("image")
if name == "codesign" and os.environ.get("FAKE_CODESIGN_FAIL"):
    sys.exit(1)
"""


def release_tools(root):
    """A folder with the stand-ins of xcrun, ditto, hdiutil, codesign and spctl."""
    tools = root / "tools"
    tools.mkdir()
    for name, text in (("xcrun", FAKE_XCRUN), ("ditto", FAKE_DITTO), ("hdiutil", FAKE_RELEASE_TOOL),
                       ("codesign", FAKE_RELEASE_TOOL), ("spctl", FAKE_RELEASE_TOOL)):
        (tools / name).write_text(text)
        (tools / name).chmod(stat.S_IRWXU)
    return tools


def check_release(script):
    """scripts/release_macos.sh: the bundle is notarised and stapled, copied into a disk image beside a link to
    /Applications, the image signed with the Developer ID identity, notarised, stapled and assessed by Gatekeeper, in
    that order; a rejected image is neither stapled nor assessed; no Developer ID identity, nothing runs."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="tarnwick-release-") as scratch:
        root = Path(scratch)
        tools = release_tools(root)
        app = root / "build" / "Tarnwick.app"
        (app / "Contents" / "MacOS").mkdir(parents=True)
        image = root / "dist" / "Tarnwick-1.0.dmg"
        profile = ["--keychain-profile", "tarnwick-notary"]

        def run(identity, statuses=("Accepted", "Accepted")):
            log = root / "calls.log"
            log.unlink(missing_ok=True)
            image.unlink(missing_ok=True)
            env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
            env.update(PATH=f"{tools}:{env['PATH']}", NOTARY_LOG=str(log), FAKE_NOTARY_STATUS=statuses[0],
                       FAKE_NOTARY_STATUS_DMG=statuses[1], TARNWICK_NOTARY_PROFILE="tarnwick-notary",
                       TARNWICK_CODESIGN_IDENTITY=identity)
            result = subprocess.run(["bash", script, str(app), str(image)], capture_output=True, text=True, env=env)
            calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
            return result, calls

        result, calls = run(DEVELOPER_ID)
        upload = calls[0][-1] if calls else ""
        staging = calls[4][-1].rsplit("/", 1)[0] if len(calls) > 4 else ""
        expected = [
            ["ditto", "-c", "-k", "--keepParent", str(app), upload],
            ["xcrun", "notarytool", "submit", upload, *profile, "--wait", "--output-format", "json"],
            ["xcrun", "stapler", "staple", str(app)],
            ["xcrun", "stapler", "validate", str(app)],
            ["ditto", str(app), f"{staging}/Tarnwick.app"],
            ["hdiutil", "create", "-volname", "Tarnwick", "-srcfolder", staging, "-ov", "-format", "UDZO", str(image)],
            ["image holds", ["Applications", "Tarnwick.app"], "/Applications"],
            ["codesign", "--force", "--sign", DEVELOPER_ID, "--timestamp", str(image)],
            ["xcrun", "notarytool", "submit", str(image), *profile, "--wait", "--output-format", "json"],
            ["xcrun", "stapler", "staple", str(image)],
            ["xcrun", "stapler", "validate", str(image)],
            ["spctl", "--assess", "--type", "open", "--context", "context:primary-signature", "--verbose",
             str(image)],
        ]
        if result.returncode != 0 or calls != expected or not staging:
            problems.append(f"a release ran {calls} (exit {result.returncode}), expected {expected}:\n{result.stderr}")
        elif Path(staging).exists():
            problems.append(f"the image's source folder {staging} was left behind")

        # The image is rejected: it is not stapled, not assessed, and the release fails.
        result, calls = run(DEVELOPER_ID, ("Accepted", "Invalid"))
        after_submit = [call for call in calls if call[-1] == str(image) and call[:2] != ["hdiutil", "create"]]
        if result.returncode == 0 or any(call[:2] in (["xcrun", "stapler"], ["spctl", "--assess"])
                                         for call in after_submit):
            problems.append(f"a rejected image: exit {result.returncode}, calls {calls}")

        # Signing the image fails: nothing is sent.
        os.environ["FAKE_CODESIGN_FAIL"] = "1"
        try:
            result, calls = run(DEVELOPER_ID)
        finally:
            del os.environ["FAKE_CODESIGN_FAIL"]
        if result.returncode == 0 or any(call[:3] == ["xcrun", "notarytool", "submit"] and call[3] == str(image)
                                         for call in calls):
            problems.append(f"an image that could not be signed: exit {result.returncode}, calls {calls}")

        # Without a Developer ID Application identity nothing runs.
        for identity in ("", "-", "Tarnwick Local Signing", "Developer ID Application: no team"):
            result, calls = run(identity)
            if result.returncode == 0 or calls or "Developer ID Application" not in result.stderr:
                problems.append(f"with identity {identity!r} the release ran {calls} (exit {result.returncode})")
    return problems


def check_notarize(script):
    """scripts/notarize_macos.sh: a bundle is zipped with ditto, submitted with the given credentials and waited
    for, and stapled and validated only once accepted; a rejection prints the service's log and fails; no
    credentials, no request."""
    problems = []
    submission = "5e1f0c2a-77d4-4a8e-9b1e-0d9b2f3c4e5f"
    with tempfile.TemporaryDirectory(prefix="tarnwick-notarize-") as scratch:
        root = Path(scratch)
        tools = root / "tools"
        tools.mkdir()
        for name, text in (("xcrun", FAKE_XCRUN), ("ditto", FAKE_DITTO)):
            (tools / name).write_text(text)
            (tools / name).chmod(stat.S_IRWXU)
        app = root / "build" / "Tarnwick.app"
        (app / "Contents" / "MacOS").mkdir(parents=True)
        image = root / "Tarnwick_Update_v1.0.dmg"
        image.write_text("image")
        profile = {"TARNWICK_NOTARY_PROFILE": "tarnwick-notary"}
        api_key = {"TARNWICK_NOTARY_KEY": "/keys/AuthKey_ABC.p8", "TARNWICK_NOTARY_KEY_ID": "ABC123DEFG",
                   "TARNWICK_NOTARY_ISSUER": "69a6de7e-4f1b-47e3-e053-5b8c7c11a4d1"}

        def run(target, credentials, status):
            log = root / "calls.log"
            log.unlink(missing_ok=True)
            env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_NOTARY")}
            env.update(credentials, PATH=f"{tools}:{env['PATH']}", NOTARY_LOG=str(log), FAKE_NOTARY_STATUS=status)
            result = subprocess.run(["bash", script, str(target)], capture_output=True, text=True, env=env)
            calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
            return result, calls

        # The bundle, named through its inside as the build names it, with a keychain profile.
        result, calls = run(app / "Contents" / "MacOS" / ".." / "..", profile, "Accepted")
        upload = calls[0][-1] if calls else ""
        expected = [
            ["ditto", "-c", "-k", "--keepParent", str(app), upload],
            ["xcrun", "notarytool", "submit", upload, "--keychain-profile", "tarnwick-notary", "--wait",
             "--output-format", "json"],
            ["xcrun", "stapler", "staple", str(app)],
            ["xcrun", "stapler", "validate", str(app)],
        ]
        if result.returncode != 0 or calls != expected or not upload.endswith("/Tarnwick.zip"):
            problems.append(f"an accepted bundle ran {calls} (exit {result.returncode}), expected {expected}:\n"
                            f"{result.stderr}")

        # A disk image goes as it is, with an API key.
        result, calls = run(image, api_key, "Accepted")
        key_options = ["--key", "/keys/AuthKey_ABC.p8", "--key-id", "ABC123DEFG", "--issuer",
                       "69a6de7e-4f1b-47e3-e053-5b8c7c11a4d1"]
        expected = [["xcrun", "notarytool", "submit", str(image), *key_options, "--wait", "--output-format", "json"],
                    ["xcrun", "stapler", "staple", str(image)], ["xcrun", "stapler", "validate", str(image)]]
        if result.returncode != 0 or calls != expected:
            problems.append(f"an accepted disk image ran {calls} (exit {result.returncode}), expected {expected}")

        # Rejected: the log of that submission, no stapling, a failure naming the verdict.
        result, calls = run(app, profile, "Invalid")
        stapled = [call for call in calls if call[1:2] == ["stapler"]]
        asked_log = ["xcrun", "notarytool", "log", submission, "--keychain-profile", "tarnwick-notary"] in calls
        if result.returncode == 0 or stapled or not asked_log or "'Invalid'" not in result.stderr \
                or "valid Developer ID" not in result.stderr:
            problems.append(f"a rejected bundle: exit {result.returncode}, calls {calls}, said {result.stderr!r}")

        # No credentials, or only part of an API key: refused before anything is sent.
        for credentials in ({}, {"TARNWICK_NOTARY_KEY": "/keys/AuthKey_ABC.p8"}):
            result, calls = run(app, credentials, "Accepted")
            if result.returncode == 0 or calls or "no credentials" not in result.stderr:
                problems.append(f"with credentials {credentials} the script ran {calls} (exit {result.returncode})")
    return problems


def main():
    plist_path = os.environ.get("TARNWICK_INFO_PLIST")
    icon_path = os.environ.get("TARNWICK_BUNDLE_ICON")
    version = os.environ.get("TARNWICK_VERSION")
    finish_script = os.environ.get("TARNWICK_FINISH_BUNDLE")
    bundle_cmake = os.environ.get("TARNWICK_BUNDLE_CMAKE")
    notarize_script = os.environ.get("TARNWICK_NOTARIZE_SCRIPT")
    release_script = os.environ.get("TARNWICK_RELEASE_SCRIPT") or str(Path(notarize_script or ".").with_name(
        "release_macos.sh"))
    if not (plist_path and icon_path and version and finish_script and bundle_cmake and notarize_script):
        print("FAIL: TARNWICK_INFO_PLIST, TARNWICK_BUNDLE_ICON, TARNWICK_VERSION, TARNWICK_FINISH_BUNDLE, "
              "TARNWICK_BUNDLE_CMAKE and TARNWICK_NOTARIZE_SCRIPT must be set")
        return 1
    deployment_target = os.environ.get("TARNWICK_DEPLOYMENT_TARGET", "")
    checks = [
        ("Info.plist", lambda: check_plist(plist_path, version, deployment_target)),
        ("icon", lambda: check_icns(icon_path)),
        ("finishing the bundle", lambda: check_finish_bundle(finish_script)),
        ("the bundle target", lambda: check_post_build_step(project)),
        ("signing choices", lambda: check_signing_choices(project)),
        ("notarisation", lambda: check_notarize(notarize_script)),
        ("the release disk image", lambda: check_release(release_script)),
    ]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="tarnwick-bundle-project-") as scratch:
        project = ProbeProject(scratch, bundle_cmake)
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
