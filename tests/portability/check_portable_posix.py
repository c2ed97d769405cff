#!/usr/bin/env python3
"""Fails when code that the macOS build compiles names an interface macOS does not have.

Portable code is every source under src/ except the Linux platform unit (the macOS unit included), and the unit
tests except the Linux platform's. Each file is read the way a Mac build reads it: conditionals on the platform macros (__APPLE__,
__MACH__, __linux__, __linux, linux, __gnu_linux__) are resolved as on macOS, so the Linux branch of an
`#if defined(__APPLE__)` drops out; a conditional on anything else keeps both branches, since either may be compiled
there. What remains, with comments removed, must not name an identifier of LINUX_ONLY, include a header of
LINUX_ONLY_HEADERS, or spell a path of LINUX_ONLY_PATHS in a string.

Why a list and not a compile under macOS-like feature-test macros: glibc declares SOCK_CLOEXEC, SOCK_NONBLOCK and
MSG_NOSIGNAL whatever the feature-test macros say, so such a compile would have let through the very flags that once
stopped the Mac build, and compiling every portable file again costs minutes. The list cannot catch a Linux-only name
it does not hold, a call whose meaning differs between the two systems under the same name (strerror_r, qsort_r), or
a use hidden behind a macro defined in a header outside the tree.

Usage: check_portable_posix.py [ROOT]   (ROOT: the source tree, by default the one holding this file)
Exit status: 0 clean, 1 with one line per finding (file:line: name).
"""
import re
import sys
from pathlib import Path

# Linux or glibc interfaces that macOS lacks, or defines with another meaning.
LINUX_ONLY = {
    # descriptor flags given at creation: set FD_CLOEXEC and O_NONBLOCK with fcntl afterwards
    "SOCK_CLOEXEC", "SOCK_NONBLOCK", "accept4", "pipe2", "dup3", "O_PATH", "O_TMPFILE",
    # event and descriptor kinds of Linux alone
    "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait", "eventfd", "signalfd",
    "timerfd_create", "timerfd_settime", "timerfd_gettime", "inotify_init", "inotify_init1", "inotify_add_watch",
    "memfd_create",
    # process, socket and file calls macOS lacks or defines differently (its sendfile takes other arguments)
    "prctl", "MSG_MORE", "TCP_QUICKACK", "sendfile", "splice", "vmsplice", "fallocate", "posix_fallocate",
    "renameat2", "close_range", "posix_spawn_file_actions_addclosefrom_np", "execvpe", "ppoll",
    "clock_nanosleep", "timer_create", "CLOCK_BOOTTIME", "sched_getaffinity", "sched_setaffinity", "gettid",
    # glibc's own extensions
    "strchrnul", "program_invocation_name", "program_invocation_short_name", "canonicalize_file_name",
    "secure_getenv", "get_nprocs", "euidaccess", "malloc_trim", "mallinfo", "mallinfo2", "getauxval",
    "pthread_getattr_np", "pthread_timedjoin_np", "pthread_tryjoin_np",
}
LINUX_ONLY_HEADERS = {
    "sys/epoll.h", "sys/eventfd.h", "sys/signalfd.h", "sys/timerfd.h", "sys/inotify.h", "sys/prctl.h",
    "sys/sendfile.h", "sys/sysinfo.h", "sys/auxv.h", "sys/vfs.h", "malloc.h", "features.h", "mcheck.h",
    "execinfo.h",
}
LINUX_ONLY_PATH = re.compile(r'"(/proc/|/sys/|/dev/input|/dev/uinput|/run/user/)')
LINUX_ONLY_HEADER_PREFIXES = ("linux/", "asm/", "bits/", "gnu/")

# The platform macros and their value on macOS; every other macro is unknown here.
MACOS_MACROS = {"__APPLE__": True, "__MACH__": True, "__linux__": False, "__linux": False, "linux": False,
                "__gnu_linux__": False}

PORTABLE_ROOTS = ("src", "tests/unit")
EXCLUDED = ("src/platform/linux/", "tests/unit/platform_linux/")
SUFFIXES = {".cpp", ".h", ".hpp", ".cc", ".mm"}


def strip_comments(text):
    """The text with comments blanked (line breaks kept, so line numbers hold); string literals are left alone."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

    def blank(match):
        token = match.group(0)
        if token.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", token)
        return token
    return pattern.sub(blank, text)


def evaluate(condition):
    """True or False when the platform macros alone decide the condition, None when it depends on anything else.

    Every other `defined(X)` or macro is tried both ways: the answer is known only when all of them agree, so
    `!defined(__APPLE__) && defined(FEATURE)` is known to be false on macOS."""
    expression = re.sub(r"defined\s*\(\s*(\w+)\s*\)|defined\s+(\w+)", lambda m: m.group(1) or m.group(2),
                        condition.strip())
    expression = re.sub(r"\b\d+[uUlL]*\b", lambda m: str(int(m.group(0).rstrip("uUlL")) != 0), expression)
    unknown = sorted(set(re.findall(r"[A-Za-z_]\w*", expression)) - MACOS_MACROS.keys() - {"True", "False"})
    if len(unknown) > 4:
        return None
    python = expression.replace("&&", " and ").replace("||", " or ")
    python = re.sub(r"!(?!=)", " not ", python)
    answers = set()
    for assignment in range(1 << len(unknown)):
        names = dict(MACOS_MACROS)
        names.update({name: bool(assignment >> index & 1) for index, name in enumerate(unknown)})
        try:
            answers.add(bool(eval(python, {"__builtins__": {}}, names)))
        except Exception:
            return None
    return answers.pop() if len(answers) == 1 else None


def macos_lines(text):
    """(line number, line) for every line a Mac build may compile: platform conditionals resolved as on macOS."""
    # Each open conditional: [state, taken] where state is True (this branch compiled), False (skipped) or None
    # (unknown: kept), and taken says whether an earlier branch of a known conditional was already compiled.
    stack = []
    kept = []
    for number, line in enumerate(text.split("\n"), start=1):
        directive = re.match(r"\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)", line)
        if directive:
            word, rest = directive.groups()
            if word == "if":
                state = evaluate(rest)
                stack.append([state, bool(state)])
            elif word in ("ifdef", "ifndef"):
                name = rest.strip()
                state = MACOS_MACROS[name] if name in MACOS_MACROS else None
                if state is not None and word == "ifndef":
                    state = not state
                stack.append([state, bool(state)])
            elif word == "elif" and stack:
                frame = stack[-1]
                if frame[0] is None:
                    frame[0] = evaluate(rest)
                    frame[1] = bool(frame[0])
                else:
                    state = False if frame[1] else evaluate(rest)
                    frame[0] = state
                    frame[1] = frame[1] or bool(state)
            elif word == "else" and stack:
                frame = stack[-1]
                frame[0] = None if frame[0] is None else not frame[1]
            elif word == "endif" and stack:
                stack.pop()
            continue
        if all(frame[0] is not False for frame in stack):
            kept.append((number, line))
    return kept


def findings_in(path, relative):
    text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
    found = []
    for number, line in macos_lines(text):
        include = re.match(r"\s*#\s*include\s*<([^>]+)>", line)
        if include:
            header = include.group(1)
            if header in LINUX_ONLY_HEADERS or header.startswith(LINUX_ONLY_HEADER_PREFIXES):
                found.append(f"{relative}:{number}: <{header}>")
            continue
        code = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
        for name in sorted(set(re.findall(r"[A-Za-z_]\w*", code)) & LINUX_ONLY):
            found.append(f"{relative}:{number}: {name}")
        path_literal = LINUX_ONLY_PATH.search(line)
        if path_literal:
            found.append(f"{relative}:{number}: {path_literal.group(1)}")
    return found


def portable_files(root):
    for top in PORTABLE_ROOTS:
        for path in sorted((root / top).rglob("*")):
            relative = path.relative_to(root).as_posix()
            if path.suffix in SUFFIXES and path.is_file() and not relative.startswith(EXCLUDED):
                yield path, relative


def main():
    root = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    files = list(portable_files(root))
    if not files:
        print(f"no portable sources under {root}")
        return 1
    findings = [finding for path, relative in files for finding in findings_in(path, relative)]
    for finding in findings:
        print(f"{finding} is not available on macOS")
    print(f"portable sources read: {len(files)}, Linux-only uses: {len(findings)}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
