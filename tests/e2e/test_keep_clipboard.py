"""Keep my clipboard on X11: what another program had copied (text, an image) comes back after the dictation is
pasted into a real GTK field, byte for byte, unless a program copies something newer after the paste; with the
setting off the dictation stays. The other program is xclip, which users run to copy from scripts."""
import os
import random
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from support import harness
from support import xvfb
from support import probe_window
from support.probe_window import ProbeWindow

RESTORED = "previous content is back"
NOT_RESTORED = "its previous content is not put back"


def png_bytes(width, height, seed):
    """A valid PNG of random pixels: it does not compress, so it is as large as a real picture (several hundred
    kilobytes, past the 256 KB of one X request without BIG-REQUESTS, where owners may hand data over in pieces)."""
    rng = random.Random(seed)
    rows = b"".join(b"\0" + bytes(rng.getrandbits(8) for _ in range(width * 3)) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b"")


class PasteTool:
    """One paste through the real paste path; the tool stays a few seconds serving the clipboard, and its log lines
    (on standard output) say whether the previous content was put back."""

    def __init__(self, env, text, keep=False, restore_delay_ms=None, stay=6):
        args = [os.environ["TARNWICK_PASTE_TOOL"]]
        if keep:
            args.append("--keep-clipboard")
            if restore_delay_ms is not None:
                args += ["--restore-delay", str(restore_delay_ms)]
        self.proc = subprocess.Popen(args + [text, str(stay)], env=env, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8")
        self.lines = []

    def wait_for_line(self, predicate):
        for line in self.proc.stdout:
            line = line.strip()
            self.lines.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"the paste tool ended without the line wanted; it said {self.lines}")

    def verdict(self):
        return self.wait_for_line(lambda line: line == "pasted" or line.startswith("error:"))

    def restore_outcome(self):
        line = self.wait_for_line(lambda line: RESTORED in line or "not put back" in line)
        return "restored" if RESTORED in line else line

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class KeepClipboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        xvfb.require()
        probe_window.require()
        if shutil.which("xclip") is None:
            harness.skip("xclip is not installed (apt-get install xclip)")
        cls.x = xvfb.Xvfb().start()
        cls.env = cls.x.env()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.copiers = []
        self.probe = ProbeWindow(self.env)
        self.addCleanup(self.probe.close)
        self.addCleanup(self._stop_copiers)

    def _stop_copiers(self):
        for proc in self.copiers:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)

    def copy(self, data, target=None):
        """Copies as a user's script would: xclip stays and serves until another client takes the clipboard."""
        path = os.path.join(self.tmp.name, "copied")
        with open(path, "wb") as f:
            f.write(data)
        args = ["xclip", "-quiet", "-selection", "clipboard", "-i", path]
        if target:
            args[1:1] = ["-t", target]
        proc = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.copiers.append(proc)
        deadline = time.monotonic() + 10
        while self.read(target or "UTF8_STRING") != data:
            self.assertLess(time.monotonic(), deadline, "xclip did not take the clipboard")
            time.sleep(0.02)

    def read(self, target):
        proc = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=self.env,
                              capture_output=True, timeout=10)
        return proc.stdout if proc.returncode == 0 else None

    def paste(self, text, **options):
        tool = PasteTool(self.env, text, **options)
        self.addCleanup(tool.close)
        self.assertEqual(tool.verdict(), "pasted")
        # The field keeps what earlier cases pasted: the dictation must be its end.
        self.assertTrue(self.probe.wait_for_text(lambda t: t.endswith(text), timeout=5).endswith(text))
        return tool

    def test_copied_text_and_image_come_back_after_the_paste(self):
        image = png_bytes(420, 300, seed=7)
        self.assertGreater(len(image), 300_000)  # past one request's size without BIG-REQUESTS
        cases = [
            ("text", "copied before • نص منسوخ".encode("utf-8"), None),
            ("image", image, "image/png"),
        ]
        for name, data, target in cases:
            with self.subTest(name):
                self.copy(data, target)
                tool = self.paste(f"dictated {name}", keep=True)
                self.assertEqual(tool.restore_outcome(), "restored")
                self.assertEqual(self.read(target or "UTF8_STRING"), data)
                targets = self.read("TARGETS").decode().split()
                self.assertIn(target or "UTF8_STRING", targets)
                self.assertNotIn("dictated", (self.read("UTF8_STRING") or b"").decode("utf-8", "replace"))

    def test_a_newer_copy_after_the_paste_is_not_overwritten(self):
        self.copy(b"old content")
        # A long delay, so the newer copy surely lands between the paste and the restore.
        tool = self.paste("dictated", keep=True, restore_delay_ms=1500)
        self.copy(b"newer content")
        self.assertIn(NOT_RESTORED, tool.restore_outcome())
        self.assertEqual(self.read("UTF8_STRING"), b"newer content")

    def test_setting_off_leaves_the_dictation_on_the_clipboard(self):
        self.copy(b"old content")
        tool = PasteTool(self.env, "dictated")
        self.addCleanup(tool.close)
        self.assertEqual(tool.verdict(), "pasted")
        self.assertEqual(self.probe.wait_for_text(lambda t: t == "dictated", timeout=5), "dictated")
        # Well past the delay a kept clipboard would take.
        time.sleep(3)
        self.assertEqual(self.read("UTF8_STRING"), b"dictated")
        self.assertFalse(any("previous content" in line for line in tool.lines))


if __name__ == "__main__":
    harness.run_tests()
