#!/usr/bin/env python3
"""Checks the macOS application bundle's pieces that can be checked without a Mac: the Info.plist that the build
renders (TARNWICK_INFO_PLIST) parses as a property list and carries the keys the bundle needs, and the icon
(TARNWICK_BUNDLE_ICON) is a well-formed .icns file of PNG images of the sizes its entry types promise."""
import os
import plistlib
import struct
import sys
from pathlib import Path

# icns entry types holding PNG data, and the pixel size each one stands for.
PNG_ICON_TYPES = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256, b"ic09": 512, b"ic10": 1024}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def check_plist(path, version):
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
    if 512 not in sizes or 16 not in sizes:
        problems.append(f"the icon lacks the 16 or 512 pixel image (has {sorted(sizes)})")
    return problems


def main():
    plist_path = os.environ.get("TARNWICK_INFO_PLIST")
    icon_path = os.environ.get("TARNWICK_BUNDLE_ICON")
    version = os.environ.get("TARNWICK_VERSION")
    if not (plist_path and icon_path and version):
        print("FAIL: TARNWICK_INFO_PLIST, TARNWICK_BUNDLE_ICON and TARNWICK_VERSION must be set")
        return 1
    problems = [f"Info.plist: {p}" for p in check_plist(plist_path, version)]
    problems += [f"icon: {p}" for p in check_icns(icon_path)]
    for problem in problems:
        print(f"FAIL {problem}")
    if not problems:
        print("ok   Info.plist and the bundle icon")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
