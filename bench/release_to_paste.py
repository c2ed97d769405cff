#!/usr/bin/env python3
"""Key release -> text in the focused field, with the engine answering at once (a benchmark, never a test).

The real binary under Xvfb with a focused GTK field, a PulseAudio virtual microphone and a stand-in Gemini that
answers the moment the request has arrived. Each dictation holds Right Ctrl, speaks a short sentence and releases;
the clock runs from the release to the dictated text standing in the field, and is split at the request's arrival at
the stand-in (before it: the release debounce that keeps the speech tail, the last frames encoded, the request sent;
after it: the answer read, the fixed pause between hiding the HUD and pasting, and the paste itself).

Beside it, in the same run and into the same field, the paste alone through the built paste tool: with the pauses the
paste was first given (75 ms before the keys, 85 between them, 150 after: the anchor) and with the platform's own.

    python3 bench/release_to_paste.py build/tests/e2e/tarnwick_paste_tool [--runs 10]

Target: release -> text at most 250 ms. Needs what the e2e suites need (scripts/install-deps.sh --test), the
binary built in build/ (or TARNWICK_BINARY), and port 19842 free: run it inside `unshare -n` beside other work.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from support.event_stream import EventStream  # noqa: E402
from support.paste_matrix import PasteTool  # noqa: E402
from test_dictation import TIMEOUT, GeminiRig, gemini_reply  # noqa: E402

FIRST_PAUSES = "75,85,150"


class Rig(GeminiRig):
    def runTest(self):  # the rig's dictation helpers need a test case to hang on
        pass


def paste_alone(rig, tool_path, pauses, runs):
    tool = PasteTool(tool_path, rig.x.env(), pauses)
    figures = []
    try:
        for i in range(runs):
            text = f" paste {i} مرحبا"
            rig.probe.focus()
            started = time.monotonic()
            answer = tool.paste(text)
            if answer != "pasted":
                raise RuntimeError(f"the paste tool said {answer!r}")
            # The field selects its text when it takes the focus: a paste replaces it, so only the end is read.
            got = rig.probe.wait_for_text(lambda t, x=text: t.endswith(x), timeout=10)
            if not got.endswith(text):
                raise RuntimeError(f"the paste never arrived: {got!r}")
            figures.append((time.monotonic() - started) * 1000)
    finally:
        tool.close()
    return figures


def dictations(rig, runs):
    totals, to_request, after_request = [], [], []
    for i in range(runs):
        text = f"Dictation {i}."
        requests_before = len(rig.gemini.received())
        rig.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            rig.dictate(events)
            released = time.monotonic()
            got = rig.probe.wait_for_text(lambda t, x=text: t.endswith(x), timeout=TIMEOUT)
            arrived = time.monotonic()
            if not got.endswith(text):
                raise RuntimeError(f"the dictation never arrived: {got!r}")
        request = rig.gemini.received()[requests_before]
        totals.append((arrived - released) * 1000)
        to_request.append((request["at"] - released) * 1000)
        after_request.append((arrived - request["at"]) * 1000)
        time.sleep(0.5)
    return totals, to_request, after_request


def line(name, figures):
    return f"  {name:44s} median {statistics.median(figures):7.1f}   max {max(figures):7.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paste_tool")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    os.environ.setdefault("TARNWICK_BINARY", os.path.join(HERE, "..", "build", "src", "tarnwick"))
    Rig.cleanups = []
    Rig._start_everything()
    try:
        rig = Rig()
        anchor = paste_alone(rig, os.path.abspath(args.paste_tool), FIRST_PAUSES, args.runs)
        platform = paste_alone(rig, os.path.abspath(args.paste_tool), None, args.runs)
        totals, to_request, after_request = dictations(rig, args.runs)
    finally:
        Rig._stop_everything()
    print(f"{args.runs} runs each (ms)")
    print(line(f"paste alone, pauses first chosen ({FIRST_PAUSES}) anchor", anchor))
    print(line("paste alone, the platform's pauses", platform))
    print(line("release -> text in the field", totals))
    print(line("  of which release -> request at the engine", to_request))
    print(line("  of which request -> text in the field", after_request))


if __name__ == "__main__":
    main()
