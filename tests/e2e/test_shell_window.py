"""The real binary's native window under a private Xvfb: the main window and its page, the hidden HUD panel, the
close and quit decisions with the exit prompt driven by keys, the termination signals, the fall-back to headless
without a reachable display, and the end of the process when the X server goes away."""
import json
import os
import shutil
import tempfile

from support import harness, xkeys, xvfb, xwindows
from support.screen_case import ScreenTestCase

SCREEN_W, SCREEN_H = 1280, 800
BLUE = (0x1D, 0x4E, 0xD8)
ORANGE = (0xF9, 0x73, 0x16)
# A page whose left half is blue and right half orange, edge to edge: where it shows, the web view shows it.
STAND_IN_PAGE = (b"<!DOCTYPE html><html><body style='margin:0;background:#1d4ed8'>"
                 b"<div style='position:fixed;top:0;right:0;width:50%;height:100%;background:#f97316'></div>"
                 b"</body></html>")


def stored_exit_behavior(app):
    if not os.path.exists(app.config_path):
        return None
    with open(app.config_path, encoding="utf-8") as f:
        return json.load(f)["exit_behavior"]


def web_process_environment(pid):
    """The environment of the WebKit web process started by `pid`, or None while there is none."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                stat = f.read()
            name, ppid = stat[stat.index("(") + 1:stat.rindex(")")], int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid != pid or name != "WebKitWebProces":
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                entries = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)
    return None


def near(pixel, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


class ShellWindowTest(ScreenTestCase):
    SCREEN_SIZE = (SCREEN_W, SCREEN_H)
    def setUp(self):
        super().setUp()
        self.keys = xkeys.KeyTool(self.x.display)
        self.addCleanup(self.keys.close)

    def start_app(self, exit_behavior=None, display=None, wait_port=False, env=None):
        home = tempfile.mkdtemp(prefix="tarnwick-shell-home-")
        self.addCleanup(shutil.rmtree, home, True)
        if exit_behavior is not None:
            harness.write_config(home, exit_behavior)
        # The X server destroys an ended client's windows on its own schedule: wait until the previous test's are
        # gone, so that every window found below belongs to this process.
        self.xw.wait_until(lambda: not self.xw.find(lambda w: "Tarnwick" in w.name), what="previous windows gone")
        app = harness.TarnwickProcess(home=home, env=env, display=display or self.x.display, wait_port=wait_port)
        app.start()
        self.addCleanup(app.__exit__, None, None, None)
        return app

    def main_window(self):
        return self.xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable and w.width == 960,
                                what="main window")

    def dialog(self, title):
        found = self.xw.wait_for(lambda w: w.name == title and w.viewable, what=f"dialog {title!r}")
        self.xw.focus(found.id)
        self.xw.wait_until(lambda: self.xw.focused() == found.id, what="dialog focused")
        return found

    def chord(self, modifier, key):
        self.keys.press(modifier)
        self.keys.tap(key)
        self.keys.release(modifier)

    def answer(self, *, remember, button):
        """Drives the focused exit prompt with keys. The focus starts on "Keep in Background"; the check box is
        the widget before it, and the buttons follow in the order Keep, Fully Close, Cancel."""
        if remember:
            self.chord("Shift_L", "Tab")
            self.keys.tap("space")
            self.keys.tap("Tab")
        for _ in range({"keep": 0, "fully_close": 1, "cancel": 2}[button]):
            self.keys.tap("Tab")
        self.keys.tap("Return")

    def wait_exit(self, app, timeout=30):
        return app.proc.wait(timeout=timeout)

    def test_window_centred_with_the_served_page_and_a_hidden_hud(self):
        server = harness.StandInPageServer({"/": STAND_IN_PAGE, "/hud": STAND_IN_PAGE})
        self.addCleanup(server.close)
        app = self.start_app()
        main = self.main_window()
        self.assertEqual((main.x, main.y, main.width, main.height),
                         ((SCREEN_W - 960) // 2, (SCREEN_H - 720) // 2, 960, 720))
        hud = self.xw.wait_for(lambda w: w.name == "Tarnwick HUD", what="HUD panel")
        self.assertFalse(hud.viewable)

        # The page fills the window below the menu bar: blue on the left, orange on the right, down to the bottom.
        def page_shown():
            width, height, rgb = self.xw.screenshot(main)

            def at(x, y):
                i = (y * width + x) * 3
                return tuple(rgb[i:i + 3])
            rows = (height // 2, height - 3)
            return all(near(at(width // 4, y), BLUE) and near(at(3 * width // 4, y), ORANGE) for y in rows) \
                and near(at(2, height - 3), BLUE) and near(at(width - 3, height - 3), ORANGE)
        self.xw.wait_until(page_shown, what="the served page drawn in the window")

        # The menu bar sits above the page in the window's dark background colour, with its labels drawn.
        menu_strip = xwindows.Window(main.id, main.name, main.x, main.y, main.width, 12, True, main.depth)
        width, height, rgb = self.xw.screenshot(menu_strip)
        pixels = [tuple(rgb[i:i + 3]) for i in range(0, len(rgb), 3)]
        self.assertTrue(any(near(p, (0x0B, 0x0D, 0x13), 2) for p in pixels))
        self.assertTrue(any(sum(p) > 3 * 120 for p in pixels), "no menu label drawn")

        self.assertEqual(app.stop(), 0)
        log = app.log_text()
        self.assertIn("🌀 Launching native Linux window...", log)
        self.assertEqual(log.count("No system tray host found"), 1)

    def test_keep_in_background_remembered_hides_and_is_stored(self):
        app = self.start_app()
        main = self.main_window()
        self.xw.close_request(main.id)
        self.dialog("Close Tarnwick?")
        self.answer(remember=True, button="keep")
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="main window hidden")
        self.assertEqual(stored_exit_behavior(app), "background")
        self.assertFalse(self.xw.find(lambda w: w.name.endswith("Tarnwick?") and w.viewable))
        self.assertIsNone(app.proc.poll(), "keeping in background must keep the process")
        self.assertEqual(app.stop(), 0)

    def test_keep_in_background_without_remember_stores_nothing(self):
        app = self.start_app()
        main = self.main_window()
        self.xw.close_request(main.id)
        self.dialog("Close Tarnwick?")
        self.answer(remember=False, button="keep")
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="main window hidden")
        self.assertIsNone(stored_exit_behavior(app))
        self.assertEqual(app.stop(), 0)

    def test_stored_background_hides_without_asking(self):
        app = self.start_app("background")
        main = self.main_window()
        self.xw.close_request(main.id)
        # A prompt would have to be answered before the window could hide, so once hidden none was shown.
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="main window hidden")
        self.assertFalse(self.xw.find(lambda w: w.name.endswith("Tarnwick?") and w.viewable))
        self.assertIsNone(app.proc.poll())
        self.assertEqual(app.stop(), 0)

    def test_fully_close_asks_again_on_quit_and_a_remembered_quit_ends_with_status_0(self):
        app = self.start_app()
        main = self.main_window()
        self.xw.close_request(main.id)
        self.dialog("Close Tarnwick?")
        self.answer(remember=False, button="fully_close")
        # Without "remember" the request to end passes the quit decision, which asks once more.
        self.dialog("Quit Tarnwick?")
        self.assertIsNone(stored_exit_behavior(app))
        self.answer(remember=True, button="fully_close")
        self.assertEqual(self.wait_exit(app), 0)
        self.assertEqual(stored_exit_behavior(app), "quit")

    def test_stored_quit_ends_on_close_with_status_0(self):
        app = self.start_app("quit")
        main = self.main_window()
        self.xw.close_request(main.id)
        self.assertEqual(self.wait_exit(app), 0)

    def test_unknown_stored_value_asks_on_the_quit_accelerator_and_cancel_keeps_everything(self):
        app = self.start_app("ask")
        main = self.main_window()
        self.xw.focus(main.id)
        self.xw.wait_until(lambda: self.xw.focused() == main.id, what="main window focused")
        self.chord("Control_L", "q")
        dialog = self.dialog("Quit Tarnwick?")
        self.keys.tap("Escape")
        self.xw.wait_until(lambda: self.xw.gone_or_hidden(dialog.id), what="prompt closed")
        self.assertTrue(self.xw.window(main.id).viewable)
        self.assertEqual(stored_exit_behavior(app), "ask")
        self.assertIsNone(app.proc.poll())
        self.assertEqual(app.stop(), 0)

    def test_unreachable_display_runs_headless(self):
        # A display number nothing serves: the process runs on without a window and ends on SIGTERM.
        app = self.start_app(display=":1987", wait_port=False)
        self.xw.wait_until(lambda: "No display: running headless" in app.log_text(), what="headless line")
        self.assertIsNone(app.proc.poll())
        self.assertEqual(app.stop(), 0)

    def test_pages_painted_on_the_cpu_only_where_no_gpu_is_reachable(self):
        # Without a GPU, WebKit's GPU painting runs through GL emulated on the CPU and costs far more memory than its
        # own CPU painting; with one, or when the user chose, the choice is left alone. The web process shows it.
        gpu = any(name.startswith("renderD") and os.access(os.path.join("/dev/dri", name), os.R_OK | os.W_OK)
                  for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
        cases = [({}, None if gpu else "1"), ({"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "0"}, "0")]
        for env, expected in cases:
            with self.subTest(env=env):
                app = self.start_app(env=env)
                self.main_window()
                self.xw.wait_until(lambda: web_process_environment(app.proc.pid) is not None, what="web process")
                web = web_process_environment(app.proc.pid)
                self.assertEqual(web.get("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), expected)
                self.assertEqual(app.stop(), 0)
                self.assertEqual("No GPU reachable: web pages are painted on the CPU" in app.log_text(),
                                 expected == "1" and not env)

    def test_losing_the_x_server_ends_the_process_cleanly(self):
        own = xvfb.Xvfb(width=SCREEN_W, height=SCREEN_H).start()
        self.addCleanup(own.__exit__, None, None, None)
        app = self.start_app(display=own.display)
        with xwindows.XWindows(own.display) as xw:
            xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable, what="main window")
        own.stop()
        self.assertEqual(self.wait_exit(app), 0)
        self.assertIn("Lost the connection to the X server; exiting", app.log_text())


if __name__ == "__main__":
    harness.run_tests()
