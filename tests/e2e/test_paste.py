"""The real paste path on X11: the clipboard owner and XTest keys, into real GTK windows under Xvfb."""
import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

from support import harness
from support import xvfb

PROBE = os.path.join(os.path.dirname(__file__), "..", "support", "gtk_probe.py")


class Probe:
    """The GTK text-field window of the test suite, read through its JSON-line protocol."""

    def __init__(self, env, wm_class="tarnwick-probe"):
        self.proc = subprocess.Popen(["/usr/bin/python3", PROBE, "--wm-class", wm_class], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for("ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def wait_for(self, event, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"probe sent no {event!r}")
            message = self.lines.get(timeout=remaining)
            if message["event"] == event:
                return message
            self.seen.append(message)

    seen = []

    def ask(self, command, event):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.wait_for(event)

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()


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
        cls.x = xvfb.Xvfb().start()
        cls.env = cls.x.env()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def test_text_lands_byte_exact_and_stays_on_the_clipboard(self):
        probe = Probe(self.env)
        try:
            text = "Hello مرحبا 👋"
            tool, status = paste(self.env, text)
            self.assertEqual(status, "pasted")
            deadline = time.monotonic() + 5
            got = ""
            while time.monotonic() < deadline:
                got = probe.ask("text", "text")["text"]
                if got:
                    break
                time.sleep(0.05)
            self.assertEqual(got, text)
            self.assertEqual(probe.ask("clipboard", "clipboard")["text"], text)
            tool.wait(timeout=10)
        finally:
            probe.close()

    def test_terminal_window_gets_control_shift_v(self):
        probe = Probe(self.env, wm_class="xterm")
        try:
            tool, status = paste(self.env, "ls -la")
            self.assertEqual(status, "pasted")
            key = probe.wait_for("key")
            while key["keyval"] not in ("v", "V"):
                key = probe.wait_for("key")
            self.assertIn("control", key["state"])
            self.assertIn("shift", key["state"])
            tool.wait(timeout=10)
        finally:
            probe.close()

    def test_ordinary_window_gets_control_v_without_shift(self):
        probe = Probe(self.env, wm_class="gedit")
        try:
            tool, status = paste(self.env, "plain")
            self.assertEqual(status, "pasted")
            key = probe.wait_for("key")
            while key["keyval"] not in ("v", "V"):
                key = probe.wait_for("key")
            self.assertIn("control", key["state"])
            self.assertNotIn("shift", key["state"])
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
