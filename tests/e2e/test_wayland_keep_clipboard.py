"""Keep my clipboard in a Wayland session: headless sway, the clipboard through wl-copy and wl-paste, the dictation
pasted into a native terminal (foot); what was copied before comes back unless something newer was copied."""
import subprocess
import unittest

from support import harness
from support import headless_sway
from test_keep_clipboard import NOT_RESTORED, PasteTool
from test_wayland_paste import FootRecorder


class SwayKeepClipboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        headless_sway.require("wl-copy", "wl-paste", "wtype", "foot")
        cls.sway = headless_sway.HeadlessSway().start()
        cls.env = cls.sway.env()

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def wl_copy(self, text):
        # wl-copy leaves a server behind: it must not hold the test's output open.
        subprocess.run(["wl-copy", "--type", "text/plain;charset=utf-8"], input=text.encode(), env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)

    def wl_paste(self):
        return subprocess.run(["wl-paste", "--no-newline"], env=self.env, capture_output=True, timeout=10).stdout

    def test_copied_text_comes_back_unless_something_newer_was_copied(self):
        foot = FootRecorder(self.env, self.sway)
        self.addCleanup(foot.close)
        received = b""
        for name, restore_delay_ms, newer in [("kept", None, None), ("newer copy wins", 1500, "newer ✓")]:
            with self.subTest(name):
                self.wl_copy("copied before ✓")
                tool = PasteTool(self.env, f"dictated {name}", keep=True, restore_delay_ms=restore_delay_ms)
                self.addCleanup(tool.close)
                self.assertEqual(tool.verdict(), "pasted")
                received += f"dictated {name}".encode()
                self.assertEqual(foot.wait_for(received), received)
                if newer:
                    self.wl_copy(newer)
                    self.assertIn(NOT_RESTORED, tool.restore_outcome())
                    self.assertEqual(self.wl_paste(), newer.encode())
                else:
                    self.assertEqual(tool.restore_outcome(), "restored")
                    self.assertEqual(self.wl_paste(), "copied before ✓".encode())


if __name__ == "__main__":
    harness.run_tests()
