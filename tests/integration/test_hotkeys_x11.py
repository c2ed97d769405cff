"""Global hotkeys through a real X server: the real binary under Xvfb, exact keys pressed with XTest, and a GTK window
whose text field has the keyboard focus, reporting every key press that reaches it.

Right Ctrl stands in for Fn on X11, so the default preset ("fn") is held with Control_R.
"""
import json
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

from support import harness, virtual_mic, xkeys, xvfb, xwindows
from support import probe_window
from support.probe_window import ProbeWindow

xvfb.require()
probe_window.require()

START = "🎙️ Active hotkey hold detected (>300ms), starting voice dictation"
STOP_RELEASE = "Hold key released (>200ms): stopping voice dictation and transcribing"
SHIFT_LOCK = "🔒 Shift pressed while holding key: Locking hands-free recording!"
SPACE_LOCK = "🔒 Space pressed while holding key: Locking hands-free recording!"
SPACE_FINISH = "Space pressed in locked mode: finishing hands-free recording and transcribing..."
TAP_FINISH = "Hold key tapped in locked mode: finishing hands-free recording and transcribing..."
ESCAPE = "🚫 Escape pressed: Cancelling active dictation / transcription"
MODIFIERS = {"Control_L", "Control_R", "Shift_L", "Shift_R", "Alt_L", "Alt_R", "Super_L", "Super_R"}
TIMEOUT = 10.0


class SilentServer:
    """Accepts connections and never answers, so a request to it stays in flight."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class HotkeysUnderX11Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not harness.port_is_free():
            harness.skip("port 19842 is taken by another process")
        cls.x = xvfb.Xvfb().start()
        # Whatever part fails, the parts already up (the app above all: it holds the port) are stopped.
        try:
            cls.probe = ProbeWindow(cls.x.env())
            cls.keys = xkeys.KeyTool(cls.x.display)
            # A transcription must stay in flight until Escape cancels it: a microphone that hears speech (so the clip is
            # neither "too short" nor silent) and a cloud engine whose server accepts the request and never answers.
            cls.mic = virtual_mic.start_or_skip(extra_tools=("espeak-ng",))
            cls.silent_server = SilentServer()
            home = tempfile.mkdtemp(prefix="tarnwick-hotkeys-")
            cls.home = home
            # A silent clip is never sent: the microphone speaks all along, so every recording has words in it.
            cls.speaker = virtual_mic.SpeakingMicrophone(cls.mic, cls.mic.speak("one two three four five", home))
            cls.speaker.speak()
            os.makedirs(os.path.join(home, ".config", "Tarnwick"))
            with open(os.path.join(home, ".config", "Tarnwick", "config.json"), "w", encoding="utf-8") as f:
                json.dump({"mode": "gemini", "gemini_api_key": "test-key", "claude_api_key": "", "openai_api_key": "",
                           "hold_threshold_ms": 300, "system_prompt": ""}, f)
            env = dict(cls.mic.env, TARNWICK_GEMINI_BASE_URL=f"http://127.0.0.1:{cls.silent_server.port}")
            cls.app = harness.TarnwickProcess(home=home, env=env, display=cls.x.display, wait_port=False).start()
            cls.wait_for_static(cls.app, "key event source")
            # Tarnwick's own window takes the focus when it opens; once it is up, give the focus back to the field.
            with xwindows.XWindows(cls.x.display) as windows:
                windows.wait_for(lambda w: w.name == "Tarnwick" and w.viewable, what="Tarnwick's window")
                field = windows.wait_for(lambda w: w.name == "probe" and w.viewable, what="field")
                cls.probe.focus()
                windows.wait_until(lambda: windows.focused() == field.id, what="field focused")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "app", None):
            cls.app.__exit__(None, None, None)
        if getattr(cls, "keys", None):
            cls.keys.close()
        if getattr(cls, "probe", None):
            cls.probe.close()
        cls.x.__exit__(None, None, None)
        if getattr(cls, "speaker", None):
            cls.speaker.speak(False)
        if getattr(cls, "mic", None):
            cls.mic.stop()
        if getattr(cls, "silent_server", None):
            cls.silent_server.close()
        if getattr(cls, "home", None):
            shutil.rmtree(cls.home, ignore_errors=True)

    @staticmethod
    def wait_for_static(app, needle, count=1, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if app.log_text().count(needle) >= count:
                return
            if app.proc.poll() is not None:
                raise AssertionError(f"tarnwick exited with {app.proc.returncode}:\n{app.log_text()}")
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} (x{count}) not logged within {timeout}s:\n{app.log_text()}")

    def wait_since(self, mark, needle, count=1):
        """Waits until `needle` was logged `count` times after the log offset `mark`."""
        self.wait_for_static(self.app, needle, self.app.log_text()[:mark].count(needle) + count)

    def log_since(self, mark):
        return self.app.log_text()[mark:]

    def keys_reaching_window(self, marker="a"):
        """Taps `marker`, then returns the non-modifier keys the probe window received up to and including it."""
        self.keys.tap(marker)
        seen = []
        while True:
            try:
                event = self.probe.wait_for("key", timeout=TIMEOUT)
            except TimeoutError:
                self.fail(f"the marker key never reached the window; it saw {seen}")
            if event["keyval"] in MODIFIERS:
                continue
            seen.append(event["keyval"])
            if event["keyval"] == marker:
                return seen

    def hold_until_start(self, mark):
        self.keys.press("Control_R")
        self.wait_since(mark, START)

    def cancel_transcription(self, mark):
        self.keys.tap("Escape")
        self.wait_since(mark, ESCAPE)

    def test_1_event_source_is_the_xinput2_listener(self):
        text = self.app.log_text()
        self.assertIn("Registered Linux global key event listener (Hold key >300ms to speak, lock hands-free, "
                      "Esc to cancel; secondary='none')", text)
        self.assertIn("Linux key event source active and intercepting key events", text)
        self.assertNotIn("watchdog polling active", text)

    def test_2_hold_then_release_gives_one_start_and_one_stop_and_escape_cancels(self):
        mark = len(self.app.log_text())
        self.hold_until_start(mark)
        time.sleep(0.1)
        self.keys.release("Control_R")
        self.wait_since(mark, STOP_RELEASE)
        time.sleep(0.3)
        tail = self.log_since(mark)
        self.assertEqual(tail.count(START), 1, tail)
        self.assertEqual(tail.count(STOP_RELEASE), 1, tail)
        self.assertLess(tail.index(START), tail.index(STOP_RELEASE))
        # Right Ctrl reads as Control and as the Fn stand-in.
        self.assertIn("🔄 [Watchdog Hold State] hold_physically_down=true (preset='fn', sec='none', sec_down=false, "
                      "flags=0x00840000)", tail)
        # Escape during the transcription cancels it and is taken from the focused window.
        self.cancel_transcription(mark)
        self.assertEqual(self.keys_reaching_window(), ["a"])
        # With nothing in flight Escape is the application's again.
        self.keys.tap("Escape")
        self.assertEqual(self.keys_reaching_window(), ["Escape", "a"])
        self.assertEqual(self.log_since(mark).count(ESCAPE), 1)

    def test_3_shift_while_holding_locks_and_a_tap_of_the_hold_key_finishes(self):
        mark = len(self.app.log_text())
        self.hold_until_start(mark)
        self.keys.press("Shift_L")
        self.wait_since(mark, SHIFT_LOCK)
        self.keys.release("Shift_L")
        self.keys.release("Control_R")
        time.sleep(0.5)  # a locked recording outlives the release
        self.assertEqual(self.log_since(mark).count(STOP_RELEASE), 0)
        self.keys.tap("Control_R")
        self.wait_since(mark, TAP_FINISH)
        time.sleep(0.2)
        tail = self.log_since(mark)
        self.assertEqual(tail.count(SHIFT_LOCK), 1, tail)
        self.assertEqual(tail.count(TAP_FINISH), 1, tail)
        self.cancel_transcription(mark)
        self.assertEqual(self.keys_reaching_window(), ["a"])

    def test_4_space_that_locks_or_finishes_is_swallowed_and_idle_space_is_typed(self):
        mark = len(self.app.log_text())
        self.hold_until_start(mark)
        self.keys.tap("space")
        self.wait_since(mark, SPACE_LOCK)
        self.keys.release("Control_R")
        time.sleep(0.3)
        self.keys.tap("space")
        self.wait_since(mark, SPACE_FINISH)
        self.cancel_transcription(mark)
        self.assertEqual(self.keys_reaching_window(), ["a"], "no consumed Space or Escape may reach the window")
        self.keys.tap("space")
        self.assertEqual(self.keys_reaching_window(), ["space", "a"])

    def test_5_arrow_while_holding_cancels_and_passes_through(self):
        mark = len(self.app.log_text())
        self.hold_until_start(mark)
        self.keys.tap("Left")
        self.wait_since(mark, "⌨️ [Key Down] keycode=123 (0x7B) | flags=0x00840000 (Fn=true, Ctrl=true, Cmd=false, "
                              "Opt=false) | preset='fn', sec='none', sec_code=None")
        self.keys.release("Control_R")
        time.sleep(0.5)
        self.assertEqual(self.log_since(mark).count(STOP_RELEASE), 0, "a cancelled hold sends no Stop")
        self.assertEqual(self.keys_reaching_window(), ["Left", "a"])

    def post_config(self, **changes):
        reply = harness.http_raw(b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:19842\r\n\r\n")
        record = json.loads(reply.split(b"\r\n\r\n", 1)[1])
        record.update(changes)
        body = json.dumps(record).encode()
        reply = harness.http_raw(b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:19842\r\nContent-Type: "
                                 b"application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)

    def test_6_combination_key_saved_in_settings_is_swallowed_with_the_capped_threshold(self):
        harness.wait_for_port(proc=self.app.proc)
        mark = len(self.app.log_text())
        self.post_config(enable_macos_combos=True, hotkey_secondary_key="k")
        self.wait_since(mark, "Updated active hotkey config: preset='fn', main='fn', secondary='k'")
        try:
            self.keys.press("Control_R")
            time.sleep(0.1)
            self.keys.press("k")
            self.wait_since(mark, "🎯 [Combo KeyDown Match] keycode=40 secondary_code=Some(40) hold_down=true")
            self.wait_since(mark, "🎙️ Active hotkey hold detected (>150ms), starting voice dictation")
            self.keys.release("k")
            self.keys.release("Control_R")
            self.wait_since(mark, STOP_RELEASE)
            self.cancel_transcription(mark)
            self.assertEqual(self.keys_reaching_window(), ["a"], "K pressed with Fn must not reach the window")
            self.keys.tap("k")
            self.assertEqual(self.keys_reaching_window(), ["k", "a"], "K alone belongs to the application")
        finally:
            self.post_config(enable_macos_combos=False, hotkey_secondary_key="none")

    def test_7_ordinary_typing_leaves_no_trace_in_the_log(self):
        mark = len(self.app.log_text())
        typed = ["s", "e", "c", "r", "e", "t", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"]
        for key in typed:
            self.keys.tap(key)
        self.assertEqual(self.keys_reaching_window(), typed + ["a"])
        # Typed while a dictation is held too: the keys are the application's, and only the state machine's own keys
        # (here the Escape that cancels) may be named in the log.
        self.hold_until_start(mark)
        for key in typed:
            self.keys.tap(key)
        self.keys.release("Control_R")
        self.wait_since(mark, STOP_RELEASE)
        self.cancel_transcription(mark)
        self.assertEqual(self.keys_reaching_window(), typed + ["a"])
        tail = self.log_since(mark)
        self.assertEqual(re.findall(r"keycode=(\d+)", tail), ["53"], tail)
        self.assertEqual(tail.count("[Key Down]"), 1, tail)

    def test_8_a_saved_hold_threshold_applies_to_the_next_press(self):
        harness.wait_for_port(proc=self.app.proc)
        mark = len(self.app.log_text())
        self.post_config(hold_threshold_ms=900)
        self.wait_since(mark, "Updated hold threshold: 900ms")
        try:
            # Held for half a second: a start before the change, too short now.
            self.keys.press("Control_R")
            time.sleep(0.5)
            self.keys.release("Control_R")
            time.sleep(0.3)
            self.assertNotIn("Active hotkey hold detected", self.log_since(mark))
            self.keys.press("Control_R")
            self.wait_since(mark, "🎙️ Active hotkey hold detected (>900ms), starting voice dictation")
            self.keys.release("Control_R")
            self.wait_since(mark, STOP_RELEASE)
            self.cancel_transcription(mark)
        finally:
            self.post_config(hold_threshold_ms=300)
        self.wait_since(mark, "Updated hold threshold: 300ms")


if __name__ == "__main__":
    harness.run_tests()
