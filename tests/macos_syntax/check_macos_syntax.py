#!/usr/bin/env python3
"""Compiles every Objective-C++ file of the macOS platform unit with clang, syntax and types only, against GNUstep's
Foundation and AppKit headers (a free implementation of those APIs) and apple_shims.h, our declarations of the few
WebKit, Core Graphics, ApplicationServices, AVFoundation, Core Foundation and dispatch names that GNUstep lacks. The
unit's plain C++ files (no Apple headers) are compiled as C++ with the same warnings.

Where GNUstep and macOS differ, the unit follows macOS and apple_shims.h bridges the difference. This proves that
the unit parses and type-checks against the documented APIs; it does not build or run it.

With TARNWICK_CORE_LIBRARIES set to the built module libraries (separated by ":"), the files are also compiled to
objects and their symbols compared with the modules': every platform entry point the modules call must be defined by
the unit, and every project symbol the unit calls must be defined by a module. That catches a missing or misspelt
entry point, which a syntax check alone lets through until the link on a Mac. The objects must also hold the handlers
and calls a real Mac needs (REQUIRED: the web views' delegates and their retry and reload, the exit decision table,
the Close item, the tap's trust wait, App Nap during a dictation, the tagged paste keys, the layout observer with
immediate delivery, the cheap pasteboard types, the update's signature check).

The portable core (and the unit's plain C++ files) is compiled once more, syntax only, with clang against libc++ with
the availability markup libc++ carries for Apple's systems switched on (libcxx_apple/__availability): a name that
macOS's libc++ withholds before the deployment target, such as the floating-point std::to_chars, is then an error
here as it is to Apple's clang. Only the files that name such a facility are compiled (it takes seconds a file); the
compiler decides whether the use is one of the withheld ones. The core's include flags come from the build's
compile_commands.json (TARNWICK_COMPILE_COMMANDS).

Exit status: 0 when every file passes, 1 on a failure, 77 (skipped) when clang or the GNUstep headers are missing,
unless CI=true, where a missing prerequisite is a failure.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("TARNWICK_SOURCE_DIR", HERE.parent.parent)).resolve()
UNIT_DIR = SOURCE_DIR / "src" / "platform" / "macos"

# The framework umbrella headers the unit imports that GNUstep does not have; each one forwards to the shim.
FORWARDED_HEADERS = [
    "WebKit/WebKit.h",
    "AVFoundation/AVFoundation.h",
    "ApplicationServices/ApplicationServices.h",
    "Carbon/Carbon.h",
    "CoreServices/CoreServices.h",
    "CoreGraphics/CoreGraphics.h",
    "CoreFoundation/CoreFoundation.h",
    "CoreAudio/CoreAudio.h",
    "dispatch/dispatch.h",
    "Security/Security.h",
]

BLOCKS_RUNTIME = """#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void* _Block_copy(const void* block);
void _Block_release(const void* block);
#ifdef __cplusplus
}
#endif
#define Block_copy(block) ((__typeof(block))_Block_copy((const void*)(block)))
#define Block_release(block) _Block_release((const void*)(block))
"""


def skip(reason):
    if os.environ.get("CI") == "true":
        print(f"FAIL (prerequisite missing under CI): {reason}")
        sys.exit(1)
    print(f"SKIPPED: {reason}")
    sys.exit(77)


def gnustep_header_dir():
    candidates = []
    config = shutil.which("gnustep-config")
    if config:
        out = subprocess.run([config, "--variable=GNUSTEP_SYSTEM_HEADERS"], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout.strip():
            candidates.append(Path(out.stdout.strip()))
    candidates += [Path("/usr/include/GNUstep"), Path("/usr/local/include/GNUstep")]
    for folder in candidates:
        if (folder / "AppKit" / "AppKit.h").is_file() and (folder / "Foundation" / "Foundation.h").is_file():
            return folder
    return None


def gcc_objc_include_dir():
    """GCC's own include folder, which holds the Objective-C runtime headers GNUstep builds on."""
    gcc = shutil.which("gcc")
    if not gcc:
        return None
    out = subprocess.run([gcc, "-print-file-name=include"], capture_output=True, text=True)
    folder = Path(out.stdout.strip())
    return folder if (folder / "objc" / "objc.h").is_file() else None


def has_std_expected(clang):
    """Debian's clang 14 cannot use libstdc++ 12's <expected>; the check then supplies a small stand-in."""
    probe = "#include <expected>\nstd::expected<int, int> value = 1;\n"
    out = subprocess.run([clang, "-x", "c++", "-std=c++2b", "-fsyntax-only", "-"], input=probe, capture_output=True,
                         text=True)
    return out.returncode == 0


# What a Mac needs of the unit beyond compiling, each seen in the compiled objects: a method the unit defines, a
# function it calls, or a message it sends. Object, what to look for, why it must be there.
REQUIRED = [
    ("web_delegate", ("method", "TarnwickWebDelegate", "webView:createWebViewWithConfiguration:forNavigationAction:"
                      "windowFeatures:"), "new-window requests open in the browser"),
    ("web_delegate", ("method", "TarnwickWebDelegate", "webView:decidePolicyForNavigationAction:decisionHandler:"),
     "navigations away from the app open in the browser"),
    ("web_delegate", ("method", "TarnwickWebDelegate", "webView:runJavaScriptAlertPanelWithMessage:initiatedByFrame:"
                      "completionHandler:"), "alert() is shown"),
    ("web_delegate", ("method", "TarnwickWebDelegate", "webView:runJavaScriptConfirmPanelWithMessage:"
                      "initiatedByFrame:completionHandler:"), "confirm() is asked"),
    ("web_delegate", ("message", "openURL:"), "the browser is opened through the workspace"),
    ("native_shell_macos", ("message", "setUIDelegate:"), "the web views get the UI delegate"),
    ("native_shell_macos", ("message", "setNavigationDelegate:"), "the web views get the navigation delegate"),
    ("hud_panel", ("calls", "tarnwick::platform::macos::attach_web_delegate(WKWebView*)"),
     "the HUD's web view gets the delegates too"),
    ("key_source_macos", ("calls", "AXIsProcessTrusted"), "the tap waits for the Accessibility trust"),
    ("key_source_macos", ("calls", "CGEventTapIsEnabled"), "the tap is enabled again only when it is off"),
    ("app_delegate", ("calls", "tarnwick::ui::decide_exit_request"),
     "Quit always quits and the close button follows the remembered choice (one table for both)"),
    ("app_delegate", ("calls", "_Exit"), "the process ends without static destructors"),
    ("main_menu", ("message", "performClose:"), "the Window menu's Close (Cmd+W) closes as the close button does"),
    ("native_shell_macos", ("message", "beginActivityWithOptions:reason:"), "App Nap is held off during a dictation"),
    ("native_shell_macos", ("message", "endActivity:"), "and only then: an idle Tarnwick naps"),
    ("web_delegate", ("method", "TarnwickWebDelegate", "webView:didFailProvisionalNavigation:withError:"),
     "a page the local server did not answer yet is asked for again"),
    ("web_delegate", ("method", "TarnwickWebDelegate", "webViewWebContentProcessDidTerminate:"),
     "a view whose web content process ended loads its page again"),
    ("web_delegate", ("message", "reload"), "the page is reloaded after the web content process ended"),
    ("paste_macos", ("calls", "CGEventSetIntegerValueField"), "the paste keys are tagged as our own"),
    ("key_source_macos", ("calls", "CFMachPortInvalidate"), "a tap whose trust was withdrawn is torn down"),
    ("key_monitors", ("calls", "tarnwick::platform::macos::event_tap_enabled()"),
     "the monitors feed the handlers only while no enabled tap exists"),
    ("key_monitors", ("message", "CGEvent"), "the monitors skip our own tagged paste keys"),
    ("paste_macos", ("calls", "UCKeyTranslate"), "the paste's V is the key that types v on the current layout"),
    ("paste_macos", ("message", "addObserver:selector:name:object:suspensionBehavior:"),
     "the paste's V follows input-source changes, delivered at once while Tarnwick is inactive"),
    ("paste_macos", ("calls", "tarnwick::platform::macos::types_to_keep"),
     "only cheap, unpromised pasteboard types are read for Keep my clipboard"),
    ("code_signature_macos", ("calls", "SecStaticCodeCheckValidity"), "an update's signature is checked"),
    ("code_signature_macos", ("calls", "SecRequirementCreateWithString"), "against this copy's team"),
    ("code_signature_macos", ("calls", "SecCodeCopySigningInformation"), "read from this copy's own signature"),
    ("update_install_macos", ("calls", "tarnwick::platform::macos::update_signature_refusal"),
     "the installation runs the signature check"),
    ("native_shell_macos", ("calls", "tarnwick::platform::macos::place_hud(TarnwickHUDPanel*)"),
     "the HUD is placed at each show"),
    ("hud_panel", ("message", "mouseLocation"), "the HUD goes to the screen under the pointer"),
    ("app_delegate", ("calls", "tarnwick::platform::macos::activate_application()"),
     "the app comes forward before the exit prompt"),
    ("audio_device_watch", ("calls", "AudioObjectAddPropertyListenerBlock"),
     "device-list and default-input changes are followed"),
    ("native_shell_macos", ("calls", "tarnwick::platform::macos::watch_audio_devices()"),
     "the audio device watch is installed at start"),
    ("permissions_macos", ("calls", "CFPreferencesCopyAppValue"), "the Globe key's setting is read"),
    ("permissions_macos", ("message", "authorizationStatusForMediaType:"), "the microphone access is asked at Start"),
]


def presence_check(objects):
    """Every REQUIRED item is in its object; returns the number of misses."""
    by_name = {path.stem: path for path in objects}
    misses = 0
    for stem, (kind, *what), why in REQUIRED:
        path = by_name.get(stem)
        if path is None:
            found = False
        elif kind == "method":
            klass, selector = what
            found = f"_i_{klass}__{selector.replace(':', '_')}" in symbols([path], defined=True)
        elif kind == "calls":  # a function by its whole demangled name, or by its name before the parameters
            found = any(name == what[0] or name.startswith(what[0] + "(")
                        for name in symbols([path], defined=False))
        else:  # a message: its selector's name is in the object's selector table
            found = what[0].encode() + b"\0" in path.read_bytes()
        if not found:
            misses += 1
            print(f"FAIL {stem}.mm lacks {kind} {' '.join(what)} ({why})")
    if not misses:
        print(f"ok   all {len(REQUIRED)} handlers and calls a Mac needs are in the unit's objects")
    return misses


NM_LINE = re.compile(r"^(?:[0-9a-fA-F]+| +) (\w) (.+)$")
DEFINED_KINDS = set("TtWwDdBbRrVv")


def symbols(files, defined):
    """Demangled symbol names of the object files or archives: the defined ones, or the undefined ones."""
    args = ["nm", "-C", "--defined-only" if defined else "--undefined-only", *map(str, files)]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        match = NM_LINE.match(line)
        if match and (not defined or match.group(1) in DEFINED_KINDS):
            names.add(match.group(2))
    return names


def link_check(clang, flags_for, sources, scratch, core_libraries):
    objects = []
    for source in sources:
        object_flags = [f for f in flags_for(source) if f != "-fsyntax-only"]
        target = Path(scratch) / (source.stem + ".o")
        result = subprocess.run([clang, *object_flags, "-c", "-o", str(target), str(source)], capture_output=True,
                                text=True)
        if result.returncode != 0:
            print(f"FAIL {source.name} does not compile to an object\n{result.stderr}")
            return 1
        objects.append(target)

    unit_defined = symbols(objects, defined=True)
    core_defined = symbols(core_libraries, defined=True)
    needed = {name for name in symbols(core_libraries, defined=False) if name.startswith("tarnwick::platform::")}
    missing_in_unit = sorted(needed - core_defined - unit_defined)
    wanted = {name for name in symbols(objects, defined=False) if name.startswith("tarnwick")}
    missing_in_core = sorted(wanted - unit_defined - core_defined)

    if presence_check(objects):
        return 1
    for name in missing_in_unit:
        print(f"FAIL the core calls {name}, which the macOS unit does not define")
    for name in missing_in_core:
        print(f"FAIL the macOS unit calls {name}, which the core does not define")
    if missing_in_unit or missing_in_core:
        return 1
    print(f"ok   all {len(needed)} platform entry points the core calls are defined by the macOS unit")
    return 0


# The facilities of the standard library that Apple's libc++ withholds from a deployment target of macOS 12 (the
# floating-point to_chars, and std::format and std::print built on it). A file that names none of them cannot trip
# the markup, so the availability step compiles only the files that do.
AVAILABILITY_SENSITIVE = re.compile(
    r"\bto_chars\b|#\s*include\s*<(?:format|print)>|\bstd::(?:v?format|print)\b")
# What the markup must refuse, or the step would pass whatever the files hold.
WITHHELD_PROBE = "#include <charconv>\nvoid probe(char* text) { std::to_chars(text, text + 32, 0.5f); }\n"
LIBCXX_PROBE = "#include <version>\n#if !defined(_LIBCPP_VERSION) || _LIBCPP_VERSION < 160000\n#error old\n#endif\n"


def libcxx_clang():
    """A clang that compiles against libc++ 16 or newer, the generation of the oldest supported Xcode."""
    for name in ("clang++-16", "clang++-17", "clang++-18", "clang++-19", "clang++"):
        path = shutil.which(name)
        if path and subprocess.run([path, "-stdlib=libc++", "-x", "c++", "-std=c++2b", "-fsyntax-only", "-"],
                                   input=LIBCXX_PROBE, capture_output=True, text=True).returncode == 0:
            return path
    return None


def include_flags(entry):
    """The include folders and definitions of one compile_commands.json entry, without its compiler's own options
    (precompiled header, optimisation, warnings), which do not carry over to another compiler."""
    import shlex
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, index = [], 0
    while index < len(words):
        word = words[index]
        if word in ("-I", "-isystem", "-D") and index + 1 < len(words):
            kept += [word, words[index + 1]]
            index += 1
        elif word.startswith(("-I", "-D")) or word.startswith("-isystem"):
            kept.append(word)
        index += 1
    return kept


def availability_sources(compile_commands):
    """(source, include flags) of the portable core's files and the macOS unit's plain C++ files that name a
    facility Apple marks, from the build's compile commands (the unit's files, not built here, get the source root)."""
    entries = json.loads(Path(compile_commands).read_text())
    platform_dir = SOURCE_DIR / "src" / "platform"
    found = {}
    for entry in entries:
        source = Path(entry["directory"], entry["file"]).resolve()
        if source.suffix != ".cpp" or SOURCE_DIR / "src" not in source.parents or platform_dir in source.parents:
            continue
        found[source] = include_flags(entry)
    for source in sorted(UNIT_DIR.glob("*.cpp")):
        found[source] = ["-I", str(SOURCE_DIR / "src")]
    return [(source, flags) for source, flags in sorted(found.items())
            if AVAILABILITY_SENSITIVE.search(source.read_text(errors="replace"))]


def availability_check():
    """Compiles the marked files against libc++ with Apple's availability markup; returns the number of failures."""
    compile_commands = os.environ.get("TARNWICK_COMPILE_COMMANDS", "")
    if not compile_commands or not Path(compile_commands).is_file():
        skip("TARNWICK_COMPILE_COMMANDS does not name the build's compile_commands.json")
    clang = libcxx_clang()
    if not clang:
        skip("no clang with libc++ 16 or newer (Debian packages clang-16, libc++-16-dev, libc++abi-16-dev)")
    markup = ["-stdlib=libc++", "-x", "c++", "-std=c++2b", "-fsyntax-only", "-isystem", str(HERE / "libcxx_apple")]
    probe = subprocess.run([clang, *markup, "-"], input=WITHHELD_PROBE, capture_output=True, text=True)
    if probe.returncode == 0 or "unavailable" not in probe.stderr:
        print(f"FAIL the availability markup is not on: a floating-point to_chars compiles\n{probe.stderr}")
        return 1
    sources = availability_sources(compile_commands)
    failures = 0
    for source, flags in sources:
        result = subprocess.run([clang, *markup, *flags, str(source)], capture_output=True, text=True)
        name = source.relative_to(SOURCE_DIR)
        if result.returncode == 0:
            print(f"ok   {name} under Apple's libc++ availability markup")
        else:
            failures += 1
            errors = "\n".join(line for line in result.stderr.splitlines() if "error:" in line)
            print(f"FAIL {name} uses what macOS's libc++ withholds before the deployment target:\n{errors}")
    print(f"{len(sources) - failures} of {len(sources)} files naming a marked facility pass Apple's availability markup")
    return failures


def main():
    clang = shutil.which("clang++")
    if not clang:
        skip("clang++ not found (Debian package clang)")
    gnustep = gnustep_header_dir()
    if not gnustep:
        skip("GNUstep AppKit/Foundation headers not found (Debian packages libgnustep-gui-dev, gnustep-base-common)")
    objc_include = gcc_objc_include_dir()
    if not objc_include:
        skip("GCC's Objective-C runtime headers not found (Debian package gobjc)")

    objective_sources = sorted(UNIT_DIR.glob("*.mm"))
    if not objective_sources:
        print(f"FAIL: no .mm files under {UNIT_DIR}")
        return 1
    sources = objective_sources + sorted(UNIT_DIR.glob("*.cpp"))

    with tempfile.TemporaryDirectory(prefix="tarnwick-macos-syntax-") as scratch:
        forward_dir = Path(scratch) / "frameworks"
        for header in FORWARDED_HEADERS:
            path = forward_dir / header
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(f'#include "{HERE / "apple_shims.h"}"\n')
        # GNUstep's headers include this block runtime header of the other Objective-C runtime when blocks are on.
        blocks = forward_dir / "objc" / "blocks_runtime.h"
        blocks.parent.mkdir(parents=True, exist_ok=True)
        blocks.write_text(BLOCKS_RUNTIME)

        cxx_flags = [
            "-x", "c++", "-std=c++2b", "-fsyntax-only",
            "-Wall", "-Wextra", "-Wpedantic", "-Werror",
            "-I", str(SOURCE_DIR / "src"),
        ]
        objective_flags = [
            "-x", "objective-c++", "-std=c++2b", "-fsyntax-only",
            "-fobjc-runtime=gcc", "-fconstant-string-class=NSConstantString", "-fblocks", "-fobjc-exceptions",
            "-DGNUSTEP", "-DGNUSTEP_BASE_LIBRARY=1", "-DGNU_GUI_LIBRARY=1", "-DGNU_RUNTIME=1",
            "-Wall", "-Wextra", "-Wpedantic", "-Werror",
            # A misspelt action selector compiles and only leaves its menu item dead at run time: make it an error.
            "-Wundeclared-selector",
            # GNUstep declares each group of window options as its own anonymous enum; macOS has one option type.
            "-Wno-deprecated-anon-enum-enum-conversion",
            "-I", str(SOURCE_DIR / "src"),
            "-isystem", str(forward_dir),
            "-isystem", str(gnustep),
            "-isystem", str(objc_include),
            "-include", str(HERE / "apple_shims.h"),
        ]
        if not has_std_expected(clang):
            cxx_flags[0:0] = ["-isystem", str(HERE / "compat")]
            objective_flags[0:0] = ["-isystem", str(HERE / "compat")]

        def flags_for(source):
            return cxx_flags if source.suffix == ".cpp" else objective_flags

        failures = 0
        for source in sources:
            result = subprocess.run([clang, *flags_for(source), str(source)], capture_output=True, text=True)
            name = source.relative_to(SOURCE_DIR)
            if result.returncode == 0:
                print(f"ok   {name}")
            else:
                failures += 1
                print(f"FAIL {name}\n{result.stderr}")
        print(f"{len(sources) - failures} of {len(sources)} files passed the syntax and type check")
        if failures or availability_check():
            return 1
        core_libraries = [path for path in os.environ.get("TARNWICK_CORE_LIBRARIES", "").split(":") if path]
        if core_libraries:
            if not shutil.which("nm"):
                skip("nm not found (Debian package binutils)")
            return link_check(clang, flags_for, sources, scratch, core_libraries)
        return 0


if __name__ == "__main__":
    sys.exit(main())
