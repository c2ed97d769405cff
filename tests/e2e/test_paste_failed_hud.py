"""A dictation whose text cannot be pasted, as the user sees it on the HUD page: the real binary with no display (so
no clipboard and no paste keys), a PulseAudio virtual microphone, the hold key pressed from the command line, and a
recording stand-in of the Gemini API. The HUD page, opened in headless Chromium, must say "Paste Failed" with where
the text went, not the engine error it used to show; the text is kept in the history.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import harness, virtual_mic  # noqa: E402
from support.event_stream import EventStream  # noqa: E402
from support.mock_cloud import MockCloud  # noqa: E402
from test_dictation import API_KEY, LISTENING, TIMEOUT, gemini_reply  # noqa: E402

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")
HUD_READER = os.path.join(BROWSER_DIR, "support", "hud_reader.mjs")


class HudReader:
    """The HUD page in headless Chromium: every change of what it shows, as dicts {cls, label, hint, shown}."""

    def __init__(self):
        self.states = []
        self._changed = threading.Condition()
        self.proc = subprocess.Popen(["node", HUD_READER, f"http://127.0.0.1:{harness.PORT}/hud"], cwd=BROWSER_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if json.loads(first or "{}").get("ready") is not True:
            raise AssertionError(f"the HUD reader did not start: {first!r} {self.proc.stderr.read()}")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.states.append(json.loads(line))
                self._changed.notify_all()

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not any(predicate(s) for s in self.states):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the HUD page never showed it; it showed: {self.states}")
                self._changed.wait(left)
            return next(s for s in self.states if predicate(s))

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=15)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


def hotkey(action):
    result = subprocess.run([harness.binary_path(), "--hotkey", action], capture_output=True, text=True, timeout=15)
    if result.returncode != 0:
        raise AssertionError(f"tarnwick --hotkey {action}: {result.returncode} {result.stderr}")


class PasteFailedOnTheHudPage(unittest.TestCase):
    def setUp(self):
        if not harness.port_is_free():
            self.fail("port 19842 is taken: another Tarnwick is running")
        if shutil.which("node") is None or not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules")):
            self.fail("the browser suite's packages are missing (npm ci in tests/browser)")
        self.mic = virtual_mic.start_or_skip(extra_tools=("espeak-ng",))
        self.addCleanup(self.mic.stop)
        folder = tempfile.mkdtemp(prefix="tarnwick-paste-failed-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.speech = self.mic.speak("paste this somewhere", folder)
        self.gemini = MockCloud().__enter__()
        self.addCleanup(self.gemini.__exit__, None, None, None)
        home = os.path.join(folder, "home")
        os.makedirs(os.path.join(home, ".config", "Tarnwick"))
        with open(os.path.join(home, ".config", "Tarnwick", "config.json"), "w", encoding="utf-8") as f:
            json.dump({"mode": "gemini", "gemini_api_key": API_KEY, "claude_api_key": "", "openai_api_key": "",
                       "hold_threshold_ms": 300, "system_prompt": ""}, f)
        env = dict(self.mic.env, TARNWICK_GEMINI_BASE_URL=self.gemini.base_url)
        self.app = harness.TarnwickProcess(home=home, env=env, display=None).start()  # no display at all
        self.addCleanup(self.app.__exit__, None, None, None)

    def test_the_hud_page_says_paste_failed_and_the_text_is_kept(self):
        text = "Dictated, then nowhere to paste — مرحبا"
        self.gemini.push(200, gemini_reply(text))
        hud = HudReader()
        self.addCleanup(hud.close)
        with EventStream() as events:
            hotkey("press")
            events.wait_for(LISTENING, timeout=TIMEOUT)
            self.mic.play(self.speech)
            hotkey("release")
            hud.wait_for(lambda s: s["label"] == "Transcribing" and s["shown"], TIMEOUT)
            shown = hud.wait_for(lambda s: "error" in s["cls"] and s["shown"], TIMEOUT)

        self.assertEqual(shown["label"], "Paste Failed", hud.states)
        # Without a display there is no clipboard either: the history is where the text is.
        self.assertEqual(shown["hint"], "Copy it from History")
        self.assertFalse(any(s["label"] == "Transcription Error" for s in hud.states), hud.states)
        self.assertEqual(len(self.gemini.received()), 1)
        with open(self.app.history_path, encoding="utf-8") as f:
            entries = json.load(f)["entries"]
        self.assertEqual([e["text"] for e in entries], [text])
        self.assertIn("❌ Paste failed: Failed to initialize system clipboard", self.app.log_text())


if __name__ == "__main__":
    harness.run_tests()
