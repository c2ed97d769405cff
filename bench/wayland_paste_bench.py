#!/usr/bin/env python3
"""How long a paste takes to put the text in a native field on sway, beside the same paste on X11 (a benchmark,
never a test).

Everything before the paste (the key release, the transcription, the fixed pause before pasting) runs the same code
in either session; what differs is the paste itself. Each run starts the real paste path (tarnwick_paste_tool, the
injector with its fixed pauses, the platform's clipboard and keys) and stops the clock when the focused field's
text has changed to the dictated text:

  - sway: headless sway, wl-copy and wtype, into foot (a native Wayland terminal) running a byte recorder;
  - X11 anchor: Xvfb, the X11 clipboard owner and XTest, into the suites' GTK probe window, in the same run.

Each figure is the median of the runs (10 by default) with the slowest.

    python3 bench/wayland_paste_bench.py build/tests/e2e/tarnwick_paste_tool [--runs 10]

Needs sway, foot, wl-clipboard, wtype, Xvfb and python3-gi (scripts/install-deps.sh --test installs them).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import headless_sway, probe_window, xvfb  # noqa: E402
from support.probe_window import ProbeWindow  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")


def timed_paste(tool, env, text, field_has):
    started = time.monotonic()
    # The tool stays a second: an X11 clipboard owner must outlive the paste for the field to read the text.
    proc = subprocess.Popen([tool, text, "1"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not field_has(text, timeout=10):
        proc.wait()
        raise RuntimeError(f"the text never arrived: {text!r}")
    elapsed = (time.monotonic() - started) * 1000
    proc.wait()
    return elapsed


def sway_figures(tool, runs):
    sway = headless_sway.HeadlessSway().start()
    env = sway.env()
    folder = tempfile.mkdtemp(prefix="tarnwick-bench-")
    record = os.path.join(folder, "received")
    foot = subprocess.Popen(["foot", "/usr/bin/python3", os.path.join(SUPPORT, "raw_recorder.py"), record], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def field_has(text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(record, "rb") as f:
                if f.read().endswith(text.encode()):
                    return True
            time.sleep(0.002)
        return False

    try:
        deadline = time.monotonic() + 15
        while not os.path.exists(record + ".ready") and time.monotonic() < deadline:
            time.sleep(0.05)
        sway.wait_for_focus("foot")
        return [timed_paste(tool, env, f"run {i} مرحبا ", field_has) for i in range(runs)]
    finally:
        foot.kill()
        foot.wait()
        sway.stop()
        shutil.rmtree(folder, ignore_errors=True)


def x11_figures(tool, runs):
    x = xvfb.Xvfb().start()
    env = x.env()
    probe = ProbeWindow(env)

    def field_has(text, timeout):
        return probe.wait_for_text(lambda t: t.endswith(text), timeout=timeout).endswith(text)

    try:
        return [timed_paste(tool, env, f"run {i} مرحبا ", field_has) for i in range(runs)]
    finally:
        probe.close()
        x.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paste_tool")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    headless_sway.require("wl-copy", "wtype", "foot")
    xvfb.require()
    probe_window.require()
    tool = os.path.abspath(args.paste_tool)
    results = {"X11 (Xvfb, XTest) anchor": x11_figures(tool, args.runs),
               "sway (wl-copy, wtype)": sway_figures(tool, args.runs)}
    print(f"paste start -> text in the field, {args.runs} runs each (ms)")
    for name, figures in results.items():
        print(f"  {name:28s} median {statistics.median(figures):7.1f}   max {max(figures):7.1f}")


if __name__ == "__main__":
    main()
