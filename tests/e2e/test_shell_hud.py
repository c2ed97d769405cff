"""The HUD panel of the real Linux shell under a private Xvfb: created hidden, shown at the bottom centre of the
screen by show_hud from another thread, never taking the focus from a focused GTK text field, letting clicks through
to what lies below, and hidden again by hide_hud. The shell runs in a small test program (the real platform library
without the core engine) that calls the shell's entry points on commands from its standard input."""
import os
import queue
import shutil
import subprocess
import tempfile
import threading

from support import harness, xkeys
from support.screen_case import ScreenTestCase
from support import probe_window
from support.probe_window import ProbeWindow

SCREEN_W, SCREEN_H = 1280, 800
HUD_W, HUD_H = 440, 80
# Bottom centre of the work area (the whole screen without a window manager), 60 px above its bottom edge.
HUD_X, HUD_Y = (SCREEN_W - HUD_W) // 2, SCREEN_H - 60 - HUD_H


class LineReader:
    """Collects a child's standard output lines on a thread so the test can wait for a given line."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in stream:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_for(self, wanted, timeout=30.0):
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"no line {wanted!r} within {timeout}s; saw {seen}") from None
            seen.append(line)
            if line == wanted or (callable(wanted) and wanted(line)):
                return line


def tool(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        harness.skip(f"{name} is not built")
    return path


class ShellProbe:
    def __init__(self, display, home):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(DISPLAY=display, HOME=home)
        self.proc = subprocess.Popen([tool("TARNWICK_SHELL_PROBE")], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=home)
        self.out = LineReader(self.proc.stdout)

    def command(self, word):
        self.proc.stdin.write((word + "\n").encode())
        self.proc.stdin.flush()
        self.out.wait_for("ok " + word)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        return self.proc.returncode


class HudPanelTest(ScreenTestCase):
    SCREEN_SIZE = (SCREEN_W, SCREEN_H)
    # The shell probe runs the window without the engine: nothing is served on the port.
    NEEDS_PORT = False

    @classmethod
    def require(cls):
        probe_window.require()

    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="tarnwick-shell-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def start_probe(self):
        probe = ShellProbe(self.x.display, self.home)
        self.addCleanup(probe.stop)
        return probe

    def hud(self):
        return self.xw.wait_for(lambda w: w.name == "Tarnwick HUD", what="HUD panel")

    def test_hidden_at_start_shown_over_a_focused_field_without_taking_focus_or_clicks(self):
        probe = self.start_probe()
        self.xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable, what="main window")
        hud = self.hud()
        self.assertFalse(hud.viewable, "the HUD panel is created hidden")

        # The suite's GTK text field in another process, moved under the HUD's area, focused and typed into.
        field = ProbeWindow(self.x.env())
        self.addCleanup(field.close)
        field_window = self.xw.wait_for(lambda w: w.name == "probe" and w.viewable, what="text field window")
        self.xw.move_resize(field_window.id, 300, 560, 680, 240)
        self.xw.wait_until(lambda: self.xw.window(field_window.id).y == 560, what="text field moved")
        self.xw.focus(field_window.id)
        self.xw.wait_until(lambda: self.xw.focused() == field_window.id, what="text field focused")
        with xkeys.KeyTool(self.x.display) as keys:
            keys.tap("a")
            field.wait_for(lambda m: m["event"] == "key" and m["keyval"] == "a")

            probe.command("show_hud")
            self.xw.wait_until(lambda: self.xw.window(hud.id).viewable, what="HUD mapped")
            shown = self.xw.window(hud.id)
            self.assertEqual((shown.x, shown.y, shown.width, shown.height), (HUD_X, HUD_Y, HUD_W, HUD_H))
            self.assertEqual(self.xw.focused(), field_window.id, "showing the HUD moved the keyboard focus")
            # The hints a window manager obeys (GTK writes them when it maps the window): never focused, above
            # other windows, on every workspace, in no task list.
            props = self.xw.properties(hud.id, "WM_HINTS", "_NET_WM_STATE", "_NET_WM_USER_TIME")
            self.assertIn("Client accepts input or input focus: False", props)
            for state in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                          "_NET_WM_STATE_SKIP_PAGER"):
                self.assertIn(state, props)
            self.assertIn("_NET_WM_USER_TIME(CARDINAL) = 0", props, "mapping must not ask for the focus")
            # Typing still reaches the field while the HUD is up.
            keys.tap("b")
            self.assertEqual(field.text(), "ab")

        # A click in the middle of the HUD lands on the field below it.
        centre = (HUD_X + HUD_W // 2, HUD_Y + HUD_H // 2)
        self.xw.click(*centre)
        field.wait_for(lambda m: m == {"event": "button", "x": centre[0], "y": centre[1]})
        self.assertTrue(self.xw.window(hud.id).viewable)

        probe.command("hide_hud")
        self.xw.wait_until(lambda: not self.xw.window(hud.id).viewable, what="HUD unmapped")
        # Shown again at the same place: the panel is kept, not rebuilt.
        probe.command("show_hud")
        self.xw.wait_until(lambda: self.xw.window(hud.id).viewable, what="HUD mapped again")
        again = self.xw.window(hud.id)
        self.assertEqual((again.x, again.y), (HUD_X, HUD_Y))
        self.assertEqual(probe.stop(), 0)

    def test_show_and_hide_requested_before_the_windows_exist_are_done_once_they_do(self):
        probe = self.start_probe()
        # Sent at once, most likely before GTK has built anything; the shell must still end in this state.
        probe.command("show_hud")
        probe.command("hide_main")
        hud = self.xw.wait_for(lambda w: w.name == "Tarnwick HUD" and w.viewable, what="HUD shown")
        main = self.xw.wait_for(lambda w: w.name == "Tarnwick" and w.width == 960, what="main window")
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="main window hidden")
        self.assertTrue(self.xw.window(hud.id).viewable)
        probe.command("show_main")
        self.xw.wait_until(lambda: self.xw.window(main.id).viewable, what="main window shown again")
        self.assertEqual(probe.stop(), 0)


if __name__ == "__main__":
    harness.run_tests()
