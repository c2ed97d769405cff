"""The real paste path in a Wayland session: headless sway, wl-copy serving the clipboard and wtype's virtual
keyboard posting the chord, into a native Wayland terminal (foot)."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from support import harness
from support import headless_sway

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
NO_ROUTE_MESSAGE = "Failed to post the paste keys: the system refused a key event"


def paste(env, text, run_as=()):
    """Runs the paste tool: its log lines, then "pasted" or "error: ..."; the clipboard outlives it (wl-copy)."""
    proc = subprocess.run([*run_as, os.environ["TARNWICK_PASTE_TOOL"], text, "0"], env=env, capture_output=True,
                          text=True, encoding="utf-8", timeout=30)
    lines = proc.stdout.splitlines()
    verdict = next((line for line in reversed(lines) if line == "pasted" or line.startswith("error:")), "")
    return verdict, proc.stdout


def clipboard(env):
    return subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=10).stdout


class FootRecorder:
    """foot (a native Wayland terminal) running tests/support/raw_recorder.py: every byte the terminal passes to its
    program is kept, so a test sees exactly what a paste delivered (Control+V alone would arrive as the byte 0x16)."""

    def __init__(self, env, sway):
        self.folder = tempfile.mkdtemp(prefix="tarnwick-foot-")
        self.record = os.path.join(self.folder, "received")
        self.proc = subprocess.Popen(["foot", "--override=main.font=monospace:size=10", "/usr/bin/python3",
                                      os.path.join(SUPPORT, "raw_recorder.py"), self.record], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not os.path.exists(self.record + ".ready") and time.monotonic() < deadline:
            time.sleep(0.05)
        if not os.path.exists(self.record + ".ready"):
            self.close()
            raise TimeoutError("the recorder never started inside foot")
        sway.wait_for_focus("foot")

    def received(self):
        with open(self.record, "rb") as f:
            return f.read()

    def wait_for(self, wanted, timeout=10.0):
        deadline = time.monotonic() + timeout
        got = self.received()
        while got != wanted and time.monotonic() < deadline:
            time.sleep(0.05)
            got = self.received()
        return got

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class SwayPasteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        headless_sway.require("wl-copy", "wl-paste", "wtype", "foot")
        cls.sway = headless_sway.HeadlessSway().start()
        cls.env = cls.sway.env()

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def test_foot_gets_the_exact_text_through_control_shift_v_and_the_clipboard_keeps_it(self):
        foot = FootRecorder(self.env, self.sway)
        try:
            text = "echo 'مرحبا بالعالم 👋🏽' «ñ»\nsecond line\n\tindented"
            verdict, log = paste(self.env, text)
            self.assertEqual(verdict, "pasted", log)
            self.assertIn("wtype Ctrl+V paste via the virtual-keyboard protocol", log)
            # A terminal hands a pasted line break to its program as Return (carriage return), as typing would.
            self.assertEqual(foot.wait_for(text.replace("\n", "\r").encode()), text.replace("\n", "\r").encode())
            self.assertEqual(clipboard(self.env), text)
        finally:
            foot.close()

    def test_twenty_pastes_in_a_row_arrive_whole_and_in_order(self):
        foot = FootRecorder(self.env, self.sway)
        try:
            expected = b""
            for i in range(20):
                # Each starts with a letter that would show up alone if the chord's first key were dropped.
                piece = f"v{i} نص ✨ "
                verdict, log = paste(self.env, piece)
                self.assertEqual(verdict, "pasted", log)
                expected += piece.encode()
                self.assertEqual(foot.wait_for(expected), expected, f"paste {i}")
                self.assertEqual(clipboard(self.env), piece)
        finally:
            foot.close()

    def test_without_a_key_route_the_text_waits_on_the_clipboard_with_a_warning(self):
        # No wtype on PATH, and /dev/uinput out of reach: the tool runs as an unprivileged user when the test is root.
        run_as = ()
        if os.geteuid() == 0:
            run_as = (shutil.which("setpriv"), f"--reuid={headless_sway.NOBODY}", f"--regid={headless_sway.NOBODY}",
                      "--clear-groups")
        elif os.access("/dev/uinput", os.W_OK):
            self.skipTest("/dev/uinput is writable for this user: its keys would reach this machine's own session")
        folder = tempfile.mkdtemp(prefix="tarnwick-noroute-")
        os.chmod(folder, 0o755)
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        if os.geteuid() == 0:
            os.chown(runtime, headless_sway.NOBODY, headless_sway.NOBODY)
        tools = os.path.join(folder, "bin")
        os.mkdir(tools)
        # Every program of the system but wtype: wl-copy runs other programs of its own.
        for name in os.listdir("/usr/bin"):
            if name != "wtype":
                os.symlink(os.path.join("/usr/bin", name), os.path.join(tools, name))
        env = self.sway.env(PATH=tools, XDG_RUNTIME_DIR=runtime, HOME=runtime)
        foot = FootRecorder(self.env, self.sway)
        try:
            text = "kept for Ctrl+V ✓"
            verdict, log = paste(env, text, run_as)
            self.assertEqual(verdict, f"error: {NO_ROUTE_MESSAGE}", log)
            self.assertRegex(log, r" WARN tarnwick_engine::injector: No way to post the paste keys in this Wayland "
                                  r"session \(wtype is not installed; no remote-desktop portal: [^;]+; "
                                  r"/dev/uinput is not writable\)")
            self.assertEqual(clipboard(self.env), text)
            time.sleep(0.5)
            self.assertEqual(foot.received(), b"", "nothing may be typed without a key route")
        finally:
            foot.close()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
