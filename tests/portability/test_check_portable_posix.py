#!/usr/bin/env python3
"""The portability check against a planted tree: it must name exactly the uses a Mac build would compile, and pass over
comments, strings, the Linux branch of a platform conditional and the Linux platform unit."""
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

EXPECTED = [
    "src/app/planted.cpp:3: <sys/epoll.h> is not available on macOS",
    "src/app/planted.cpp:7: SOCK_CLOEXEC is not available on macOS",
    "src/app/planted.cpp:11: /proc/ is not available on macOS",
    "src/app/planted.cpp:22: dup3 is not available on macOS",
    "src/app/planted.cpp:26: epoll_create1 is not available on macOS",
    "tests/unit/app/planted_test.cpp:3: /proc/ is not available on macOS",
    "portable sources read: 2, Linux-only uses: 6",
]


def main():
    run = subprocess.run([sys.executable, str(HERE / "check_portable_posix.py"), str(HERE / "fixture")],
                         capture_output=True, text=True, timeout=60)
    lines = run.stdout.splitlines()
    failures = []
    if run.returncode != 1:
        failures.append(f"exit status {run.returncode}, expected 1 (stderr: {run.stderr.strip()})")
    if lines != EXPECTED:
        failures.append("findings differ:\n  got:      " + "\n            ".join(lines) +
                        "\n  expected: " + "\n            ".join(EXPECTED))
    for failure in failures:
        print(failure)
    print(f"{1 - bool(failures)} passed, {int(bool(failures))} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
