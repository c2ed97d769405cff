"""The real paste path on X11: the clipboard owner and XTest keys, into real GTK windows under Xvfb."""
import os
import subprocess
import unittest

from support import harness
from support import xvfb
from support import probe_window
from support import xwindows
from support.probe_window import ProbeWindow


def paste(env, text):
    proc = subprocess.Popen([os.environ["TARNWICK_PASTE_TOOL"], text, "4"], env=env, stdout=subprocess.PIPE,
                            text=True, encoding="utf-8")
    # Log lines come first on standard output (the tool has no log file); the verdict is "pasted" or "error: ...".
    for line in proc.stdout:
        line = line.strip()
        if line == "pasted" or line.startswith("error:"):
            return proc, line
    return proc, ""


class PasteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        xvfb.require()
        probe_window.require()
        cls.x = xvfb.Xvfb().start()
        cls.env = cls.x.env()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def test_text_lands_byte_exact_and_stays_on_the_clipboard(self):
        probe = ProbeWindow(self.env)
        try:
            text = "Hello مرحبا 👋"
            tool, status = paste(self.env, text)
            self.assertEqual(status, "pasted")
            self.assertEqual(probe.wait_for_text(bool, timeout=5), text)
            self.assertEqual(probe.clipboard(), text)
            tool.wait(timeout=10)
        finally:
            probe.close()

    def test_a_requestor_gone_before_its_answer_leaves_the_clipboard_served(self):
        # Xlib ends a process on any X error it is not told to expect: answering a window that has just been
        # destroyed must cost that one answer, not the application holding the clipboard.
        tool, status = paste(self.env, "still here")
        self.assertEqual(status, "pasted")
        with xwindows.XWindows(self.env["DISPLAY"]) as xw:
            for target in (b"UTF8_STRING", b"TARGETS", b"image/png"):
                xw.request_and_vanish(target=target)
        probe = ProbeWindow(self.env)
        try:
            self.assertEqual(probe.clipboard(), "still here")
        finally:
            probe.close()
        self.assertEqual(tool.wait(timeout=10), 0, "the clipboard's owner ended")

    # The chord each window class gets. Real terminals are checked end to end in the paste matrix
    # (test_paste_matrix.py); these probes claim a class to show the chord itself, beside them, including a class
    # whose terminal is not installed here.
    CHORDS = [
        # (window class, key expected, modifiers that must be held, modifiers that must not)
        ("xterm", "Insert", {"shift"}, {"control"}),
        ("URxvt", "Insert", {"shift"}, {"control"}),
        ("gnome-terminal-server", "V", {"control", "shift"}, set()),
        ("gedit", "v", {"control"}, {"shift"}),
    ]

    def test_each_window_class_gets_its_paste_chord(self):
        for wm_class, keyval, held, not_held in self.CHORDS:
            with self.subTest(wm_class=wm_class):
                probe = ProbeWindow(self.env, wm_class=wm_class)
                try:
                    tool, status = paste(self.env, "ls -la")
                    self.assertEqual(status, "pasted")
                    key = probe.wait_for("key")
                    while key["keyval"] in ("Control_L", "Shift_L"):
                        key = probe.wait_for("key")
                    self.assertEqual(key["keyval"], keyval)
                    self.assertTrue(held <= set(key["state"]), key)
                    self.assertFalse(not_held & set(key["state"]), key)
                    tool.wait(timeout=10)
                finally:
                    probe.close()

    def test_without_display_the_clipboard_cannot_be_opened(self):
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        proc = subprocess.run([os.environ["TARNWICK_PASTE_TOOL"], "x", "0"], env=env, capture_output=True,
                              text=True, timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("error: Failed to initialize system clipboard", proc.stdout)


if __name__ == "__main__":
    harness.run_tests()
