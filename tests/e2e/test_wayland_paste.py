"""The real paste path in a Wayland session: headless sway, wl-copy serving the clipboard and wtype's virtual
keyboard posting the chord, into a native Wayland terminal (foot) and a native GTK entry; and, where the compositor
has no interface that names the focused window, the terminal told apart through the accessibility bus."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from support import a11y
from support import harness
from support import headless_sway
from support import paste_matrix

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


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


class SwayGtkEntryPasteTest(unittest.TestCase):
    """A GTK 3 entry drawn through Wayland itself (GDK_BACKEND=wayland), in a seat that has a keyboard as a user's
    does: GTK matches its Control+V shortcut against the keymap of the keyboard the keys come from."""

    @classmethod
    def setUpClass(cls):
        headless_sway.require("wl-copy", "wl-paste", "wtype")
        cls.sway = headless_sway.HeadlessSway(keyboard=True).start()
        cls.env = cls.sway.env()
        cls.entry = paste_matrix.FieldApp("gtk-entry", True, "import gi; gi.require_version('Gtk', '3.0')")
        missing = cls.entry.available()
        if missing:
            cls.sway.stop()
            harness.skip(f"no GTK 3 from Python here: {missing}")

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def setUp(self):
        self.entry.start(self.env, None)
        self.addCleanup(self.entry.close)
        self.assertTrue(wait_until(self.entry.ready, 20), "the GTK entry never got the keyboard focus")
        self.sway.wait_for_focus(self.entry.wm_class)

    def paste_and_wait(self, text, expected_field):
        verdict, log = paste(self.env, text)
        self.assertEqual(verdict, "pasted", log)
        arrived = wait_until(lambda: self.entry.text == expected_field)
        self.assertTrue(arrived, f"the entry holds {self.entry.text!r}, not {expected_field!r}\n{log}")
        self.assertEqual(clipboard(self.env), text)

    def test_the_entry_gets_the_exact_text_with_its_line_breaks(self):
        text = "مرحبا بالعالم 👋🏽 «ñ»\nsecond line ✓\n\tindented 日本語"
        self.paste_and_wait(text, text)

    def test_twenty_pastes_in_a_row_arrive_whole_and_in_order(self):
        expected = ""
        for i in range(20):
            # Each starts with a letter that would show up alone if the chord's first key were dropped.
            piece = f"v{i} نص ✨\n"
            expected += piece
            with self.subTest(paste=i):
                self.paste_and_wait(piece, expected)


class AccessibilityBusTerminalTest(unittest.TestCase):
    """Tarnwick is given no compositor socket (as under a compositor without one), so only the accessibility bus can
    tell it that the focused object is a terminal: xfce4-terminal's VTE widget says so and is sent Control+Shift+V; a
    GTK entry says otherwise and gets the text through Control+V."""

    TERMINAL_CHORD = "The focused window is a terminal emulator: the paste chord is Ctrl+Shift+V"

    @classmethod
    def setUpClass(cls):
        headless_sway.require("wl-copy", "wl-paste", "wtype", "xfce4-terminal")
        a11y.require()
        cls.folder = tempfile.mkdtemp(prefix="tarnwick-a11y-paste-")
        cls.sway = headless_sway.HeadlessSway(keyboard=True).start()
        cls.bus = a11y.AccessibilityBus()
        cls.env = cls.sway.env(cls.bus.env(os.environ), XDG_CONFIG_HOME=os.path.join(cls.folder, "config"))
        cls.paste_env = dict(cls.env)
        cls.paste_env.pop("SWAYSOCK")

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()
        cls.sway.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start(self, app):
        app.start(self.env, self.folder)
        self.addCleanup(app.close)
        self.assertTrue(wait_until(app.ready, 20), f"{app.name} never started")
        self.sway.wait_for_focus(app.wm_class)

    def test_a_terminal_found_on_the_accessibility_bus_is_sent_control_shift_v(self):
        terminal = paste_matrix.TerminalApp("xfce4-terminal", "xfce4-terminal",
                                            ["xfce4-terminal", "--disable-server", "-x"])
        self.start(terminal)
        verdict, log = paste(self.paste_env, "echo 'مرحبا 👋🏽'")
        self.assertEqual(verdict, "pasted", log)
        self.assertIn(self.TERMINAL_CHORD, log)

    def test_a_text_entry_on_the_accessibility_bus_gets_control_v(self):
        entry = paste_matrix.FieldApp("gtk-entry", True, "")
        self.start(entry)
        text = "نص عادي ✓"
        verdict, log = paste(self.paste_env, text)
        self.assertEqual(verdict, "pasted", log)
        self.assertNotIn(self.TERMINAL_CHORD, log)
        self.assertTrue(wait_until(lambda: entry.text == text), f"{entry.text!r}\n{log}")

if __name__ == "__main__":
    unittest.main(verbosity=2)
