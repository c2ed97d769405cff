"""Global hotkeys through a real X server: the real binary under Xvfb, exact keys pressed with XTest, and a GTK text
field holding the keyboard focus to see which keys reach the focused application.

Right Ctrl stands in for Fn on X11, so the default preset ("fn") is held with Control_R.
"""
import os
import queue
import subprocess
import threading
import time
import unittest

from support import harness, xkeys, xvfb

xvfb.require()
TEXT_FIELD = os.path.join(os.environ.get("TARNWICK_BUILD_DIR", ""), "tests", "tarnwick_test_text_field")
if not os.path.exists(TEXT_FIELD):
    harness.skip("the GTK text field helper is not built (the platform layer is not linux)")

START = "🎙️ Active hotkey hold detected (>300ms), starting voice dictation"
STOP_RELEASE = "Hold key released (>200ms): stopping voice dictation and transcribing"
SHIFT_LOCK = "🔒 Shift pressed while holding key: Locking hands-free recording!"
SPACE_LOCK = "🔒 Space pressed while holding key: Locking hands-free recording!"
SPACE_FINISH = "Space pressed in locked mode: finishing hands-free recording and transcribing..."
TAP_FINISH = "Hold key tapped in locked mode: finishing hands-free recording and transcribing..."
ESCAPE = "🚫 Escape pressed: Cancelling active dictation / transcription"
TIMEOUT = 10.0


class HotkeysUnderX11Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = xvfb.Xvfb().start()
        cls.field = subprocess.Popen([TEXT_FIELD], env=cls.x.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        # A reader thread, so that no line waits unseen in a stream buffer while the test waits on the pipe.
        cls.field_queue = queue.Queue()
        cls.field_reader = threading.Thread(target=cls.read_field, args=(cls.field.stdout, cls.field_queue),
                                            daemon=True)
        cls.field_reader.start()
        try:
            line = cls.field_queue.get(timeout=TIMEOUT)
        except queue.Empty:
            line = None
        if line != "ready":
            cls.tearDownClass()
            raise RuntimeError(f"the text field did not take the focus: {line!r}")
        cls.keys = xkeys.KeyTool(cls.x.display)
        cls.app = harness.TarnwickProcess(display=cls.x.display, wait_port=False).start()
        cls.wait_for_static(cls.app, "key event source")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "app", None):
            cls.app.__exit__(None, None, None)
        if getattr(cls, "keys", None):
            cls.keys.close()
        if getattr(cls, "field", None):
            cls.field.terminate()
            cls.field.wait(timeout=5)
            cls.field_reader.join(timeout=5)
            cls.field.stdout.close()
        cls.x.__exit__(None, None, None)

    @staticmethod
    def read_field(stream, lines):
        for line in stream:
            lines.put(line.rstrip("\n"))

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

    def wait_for(self, needle, count=1):
        self.wait_for_static(self.app, needle, count)

    def wait_since(self, mark, needle, count=1):
        """Waits until `needle` was logged `count` times after the log offset `mark`."""
        self.wait_for(needle, self.app.log_text()[:mark].count(needle) + count)

    def count(self, needle):
        return self.app.log_text().count(needle)

    def log_tail(self, mark):
        return self.app.log_text()[mark:]

    def field_until(self, expected, timeout=TIMEOUT):
        """The text field's reports up to and including the text `expected` (fails after `timeout`)."""
        lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                lines.append(self.field_queue.get(timeout=0.1))
            except queue.Empty:
                continue
            if lines[-1] == "text:" + expected:
                return lines
        self.fail(f"the text field never showed {expected!r}; it reported {lines}")

    def clear_field(self, length):
        for _ in range(length):
            self.keys.tap("BackSpace")
        self.field_until("")

    def hold_until_start(self):
        starts = self.count(START)
        self.keys.press("Control_R")
        self.wait_for(START, starts + 1)

    def cancel_transcription(self):
        escapes = self.count(ESCAPE)
        self.keys.tap("Escape")
        self.wait_for(ESCAPE, escapes + 1)

    def test_1_event_source_is_the_xinput2_listener(self):
        text = self.app.log_text()
        self.assertIn("Registered Linux global key event listener (Hold key >300ms to speak, lock hands-free, "
                      "Esc to cancel; secondary='none')", text)
        self.assertIn("Linux key event source active and intercepting key events", text)
        self.assertNotIn("watchdog polling active", text)

    def test_2_hold_then_release_gives_one_start_and_one_stop(self):
        mark = len(self.app.log_text())
        self.hold_until_start()
        time.sleep(0.1)
        self.keys.release("Control_R")
        self.wait_since(mark, STOP_RELEASE)
        time.sleep(0.3)
        tail = self.log_tail(mark)
        self.assertEqual(tail.count(START), 1, tail)
        self.assertEqual(tail.count(STOP_RELEASE), 1, tail)
        self.assertLess(tail.index(START), tail.index(STOP_RELEASE))
        # Both sides of the right Control key: Control and the Fn stand-in.
        self.assertIn("🔄 [Watchdog Hold State] hold_physically_down=true (preset='fn', sec='none', sec_down=false, "
                      "flags=0x00840000)", tail)
        # Escape cancels the transcription in flight.
        self.cancel_transcription()

    def test_3_shift_while_holding_locks_and_a_tap_finishes(self):
        mark = len(self.app.log_text())
        self.hold_until_start()
        self.keys.press("Shift_L")
        self.wait_since(mark, SHIFT_LOCK)
        self.keys.release("Shift_L")
        self.keys.release("Control_R")
        time.sleep(0.5)  # a locked recording outlives the release
        self.assertEqual(self.log_tail(mark).count(STOP_RELEASE), 0)
        self.keys.tap("Control_R")
        self.wait_since(mark, TAP_FINISH)
        time.sleep(0.2)
        tail = self.log_tail(mark)
        self.assertEqual(tail.count(SHIFT_LOCK), 1, tail)
        self.assertEqual(tail.count(TAP_FINISH), 1, tail)
        self.cancel_transcription()

    def test_4_space_lock_is_swallowed_and_idle_space_is_typed(self):
        mark = len(self.app.log_text())
        self.hold_until_start()
        self.keys.tap("space")
        self.wait_since(mark, SPACE_LOCK)
        self.keys.release("Control_R")
        time.sleep(0.3)
        # Space again, now without Control (which would keep a space out of the field anyway): it finishes the
        # hands-free recording and must not be typed.
        self.keys.tap("space")
        self.wait_since(mark, SPACE_FINISH)
        self.cancel_transcription()
        # Nothing active any more: Space belongs to the application again. Had a consumed Space reached the field,
        # its first report would be a lone space.
        self.keys.tap("a")
        self.keys.tap("space")
        self.keys.tap("b")
        self.assertEqual(self.field_until("a b"), ["text:a", "text:a ", "text:a b"])
        self.clear_field(3)

    def test_5_arrow_while_holding_cancels_and_passes_through(self):
        self.keys.tap("a")
        self.keys.tap("b")
        self.field_until("ab")
        mark = len(self.app.log_text())
        self.hold_until_start()
        self.keys.tap("Left")
        self.wait_since(mark, "⌨️ [Key Down] keycode=123 (0x7B) | flags=0x00840000 (Fn=true, Ctrl=true, Cmd=false, "
                              "Opt=false) | preset='fn', sec='none', sec_code=None")
        self.keys.release("Control_R")
        time.sleep(0.5)
        self.assertEqual(self.log_tail(mark).count(STOP_RELEASE), 0, "a cancelled hold sends no Stop")
        # The arrow reached the field, as Control+Left since Right Ctrl was down: the cursor went to the start of
        # the word, so typing now inserts before it.
        self.keys.tap("c")
        self.field_until("cab")
        self.keys.tap("End")
        self.clear_field(3)


if __name__ == "__main__":
    harness.run_tests()
