#!/usr/bin/env python3
"""Key release -> text in a focused GTK entry, in a Wayland session (headless sway) beside an X11 one (Xvfb), with
the engine answering at once (a benchmark, never a test).

Both runs use the real binary, a PulseAudio virtual microphone, a stand-in Gemini that answers the moment the request
has arrived and a GTK 3 entry focused in the session (GDK_BACKEND=wayland under sway). The hold key is driven the
same way in both, from the command line a compositor's key binding runs (`tarnwick --hotkey press|release`), so the
two figures differ only by what the session does: the X11 clipboard owner and XTest against wl-copy and wtype. The
clock runs from the release command's answer (Tarnwick has taken the release) to the dictated text in the entry.

    python3 bench/sway_release_to_text.py [--runs 10]

Needs what the e2e suites need (scripts/install-deps.sh --test), the binary built in build/ (or TARNWICK_BINARY),
and port 19842 free: run it inside `unshare -n` beside other work.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from support import harness, headless_sway, paste_matrix, virtual_mic, xvfb, xwindows  # noqa: E402
from support.probe_window import ProbeWindow  # noqa: E402
from support.event_stream import EventStream  # noqa: E402
from support.mock_cloud import MockCloud  # noqa: E402
from test_dictation import LISTENING, SENTENCE, TIMEOUT, gemini_reply  # noqa: E402

GTK = "import gi; gi.require_version('Gtk', '3.0')"


def hotkey(action):
    result = subprocess.run([harness.binary_path(), "--hotkey", action], capture_output=True, text=True, timeout=15)
    if result.returncode != 0:
        raise RuntimeError(f"tarnwick --hotkey {action}: {result.stderr}")


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.002)
    return condition()


class SwayEntry:
    """text_field_app.py's GTK entry drawn through Wayland, focused through sway."""

    def __init__(self, sway, env):
        self.sway = sway
        self.app = paste_matrix.FieldApp("gtk-entry", False, GTK)
        self.app.start(env, None)
        if not wait_until(self.app.ready, 20):
            raise RuntimeError("the GTK entry under sway never got the keyboard focus")

    def text(self):
        return self.app.text

    def focus(self):
        self.sway.swaymsg(f"[app_id=\"{self.app.wm_class}\"]", "focus")
        self.sway.wait_for_focus(self.app.wm_class)

    def close(self):
        self.app.close()


class X11Entry:
    """The probe window's GTK entry on the X server, focused as the dictation tests focus it."""

    def __init__(self, x):
        self.windows = xwindows.XWindows(x.display)
        self.probe = ProbeWindow(x.env())
        self.window_id = self.windows.wait_for(lambda w: w.name == "probe" and w.viewable, what="field").id

    def text(self):
        return self.probe.text()

    def focus(self):
        self.probe.focus()
        self.windows.wait_until(lambda: self.windows.focused() == self.window_id, what="field focused")

    def close(self):
        self.probe.close()
        self.windows.close()


class Session:
    """Tarnwick and a GTK entry in one desktop session, a microphone and a stand-in Gemini shared by both."""

    def __init__(self, name, session_env, x_display, make_entry, mic, speech, gemini):
        self.name = name
        self.session_env = session_env
        self.x_display = x_display
        self.make_entry = make_entry
        self.mic, self.speech, self.gemini = mic, speech, gemini
        self.folder = tempfile.mkdtemp(prefix="tarnwick-bench-")
        self.app = None
        self.entry = None

    def start(self):
        home = os.path.join(self.folder, "home")
        os.makedirs(os.path.join(home, ".config", "Tarnwick"))
        config = {"claude_api_key": "", "openai_api_key": "", "gemini_api_key": "bench-key", "mode": "gemini",
                  "hold_threshold_ms": 300, "system_prompt": ""}
        with open(os.path.join(home, ".config", "Tarnwick", "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        # The session's own variables, but the home, microphone and engine of this run.
        env = {k: v for k, v in self.session_env.items() if k != "HOME"}
        env.update(self.mic.env, TARNWICK_GEMINI_BASE_URL=self.gemini.base_url)
        self.app = harness.TarnwickProcess(home=home, env=env, display=self.x_display, wait_port=False).start()
        harness.wait_for_port(proc=self.app.proc)
        # Tarnwick's window takes the focus when it opens: the entry comes after it.
        time.sleep(2.0)
        self.entry = self.make_entry()
        return self

    def dictations(self, runs):
        figures = []
        for i in range(runs):
            text = f"Dictation {i}."
            self.gemini.push(200, gemini_reply(text))
            self.entry.focus()
            with EventStream() as events:
                start = len(events.messages())
                hotkey("press")
                try:
                    events.wait_for(LISTENING, start=start)
                except AssertionError as e:
                    raise RuntimeError(f"{self.name}: {e}\n{self.app.log_text()[-3000:]}") from None
                self.mic.play(self.speech)
                # The command answers once Tarnwick has taken the release: the clock starts there, so the command's
                # own start (a process linking GTK and WebKit) is not counted.
                hotkey("release")
                released = time.monotonic()
                if not wait_until(lambda x=text: self.entry.text().endswith(x), TIMEOUT):
                    raise RuntimeError(f"{self.name}: the dictation never arrived: {self.entry.text()!r}\n"
                                       f"{self.app.log_text()[-3000:]}")
                figures.append((time.monotonic() - released) * 1000)
                events.wait_for("done", start=start, timeout=TIMEOUT)
            time.sleep(0.5)
        return figures

    def stop(self):
        if self.entry is not None:
            self.entry.close()
        if self.app is not None:
            self.app.__exit__(None, None, None)
        shutil.rmtree(self.folder, ignore_errors=True)
        deadline = time.monotonic() + 10
        while not harness.port_is_free() and time.monotonic() < deadline:
            time.sleep(0.1)


def run_x11(runs, mic, speech, gemini):
    x = xvfb.Xvfb().start()
    session = Session("X11", x.env(), x.display, lambda: X11Entry(x), mic, speech, gemini)
    try:
        return session.start().dictations(runs)
    finally:
        session.stop()
        x.stop()


def run_sway(runs, mic, speech, gemini):
    sway = headless_sway.HeadlessSway(keyboard=True).start()
    env = sway.env()
    session = Session("sway", env, None, lambda: SwayEntry(sway, env), mic, speech, gemini)
    try:
        return session.start().dictations(runs)
    finally:
        session.stop()
        sway.stop()


def line(name, figures):
    return f"  {name:34s} median {statistics.median(figures):7.1f}   max {max(figures):7.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    os.environ.setdefault("TARNWICK_BINARY", os.path.join(HERE, "..", "build", "src", "tarnwick"))
    mic = virtual_mic.start_or_skip(extra_tools=("espeak-ng",))
    folder = tempfile.mkdtemp(prefix="tarnwick-bench-speech-")
    try:
        speech = mic.speak(SENTENCE, folder)
        with MockCloud() as gemini:
            x11 = run_x11(args.runs, mic, speech, gemini)
            sway = run_sway(args.runs, mic, speech, gemini)
    finally:
        mic.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"release -> text in a focused GTK entry, {args.runs} runs each (ms)")
    print(line("X11: XTest keys (anchor)", x11))
    print(line("sway: wl-copy and wtype", sway))


if __name__ == "__main__":
    main()
