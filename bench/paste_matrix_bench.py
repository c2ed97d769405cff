#!/usr/bin/env python3
"""Paste reliability (a benchmark, never a test): the paste matrix's real applications, N pastes per application,
every paste checked byte for byte, under the pauses the paste was first given (75 ms before the keys, 85 between
them, 150 after: the anchor), under the platform's own pauses, and under trial pauses if asked, one after the other
in the same run.

    TARNWICK_BENCH_PASTE_PAUSES=40,50,80 python3 bench/paste_matrix_bench.py build/tests/e2e/tarnwick_paste_tool \\
        [--pastes 20] [--apps xterm,gtk-entry,chromium] [--layout us]

TARNWICK_BENCH_PASTE_PAUSES gives trial pauses in milliseconds: in all before the paste keys, between them, and
after them. Per application it prints how many pastes
arrived intact and the median and worst time from the paste request until both the paste call had returned and the
whole text was in the application (so a trimmed pause shows as a shorter time, a too-short one as a broken paste).
Needs what the e2e paste matrix needs (scripts/install-deps.sh --test installs it).
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.paste_matrix import LAYOUTS, PasteMatrix  # noqa: E402

FIRST_PAUSES = "75,85,150"
DEFAULT_APPS = "xterm,uxterm,rxvt-unicode,st,xfce4-terminal,kitty,gtk-entry,gtk-textview,qt-lineedit,chromium,firefox"


def run(paste_tool, pauses, apps, layout, pastes):
    rows = []
    with PasteMatrix(paste_tool, pauses=pauses) as matrix:
        for name in apps:
            result = matrix.run_cell(matrix.apps[name], layout, pastes=pastes)
            rows.append(result)
    return rows


def describe(result):
    if result.skipped:
        return f"skipped ({result.skipped})"
    intact = result.pastes - len(result.failures)
    timing = ""
    if result.seconds:
        timing = (f"  median {statistics.median(result.seconds) * 1000:.0f} ms"
                  f"  worst {max(result.seconds) * 1000:.0f} ms")
    return f"{intact}/{result.pastes} intact{timing}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("paste_tool")
    parser.add_argument("--pastes", type=int, default=20)
    parser.add_argument("--apps", default=DEFAULT_APPS)
    parser.add_argument("--layout", default="us", choices=list(LAYOUTS))
    args = parser.parse_args()
    apps = args.apps.split(",")
    trial = os.environ.get("TARNWICK_BENCH_PASTE_PAUSES")

    runs = [(f"first chosen {FIRST_PAUSES} ms", FIRST_PAUSES), ("of the platform", None)]
    if trial:
        runs.append((f"trial {trial} ms", trial))
    results = {label: run(args.paste_tool, pauses, apps, args.layout, args.pastes) for label, pauses in runs}

    width = max(len(a) for a in apps) + 2
    for label, rows in results.items():
        print(f"pauses {label} (before, between, after the keys), layout {args.layout}:")
        for row in rows:
            print("  " + row.app.ljust(width) + describe(row))
            for number, expected, received in row.failures[:2]:
                print(f"    paste {number}: expected {expected!r}, received {received!r}")
    failed = any(r.failures for rows in results.values() for r in rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
