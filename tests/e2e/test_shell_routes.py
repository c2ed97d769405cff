"""The local API's window and permission routes against the real binary and its real window under a private Xvfb:
POST /api/hide and /api/open hide and show the main window, the remembered "Keep in Background" then hides on close
without asking, GET /api/permissions reports the X server's input extensions and PortAudio's default microphone, and
the settings page the binary serves is what the window draws."""
import json
import os
import shutil
import tempfile

from support import harness, virtual_mic, xkeys, xwindows
from support.event_stream import EventStream
from support.screen_case import ScreenTestCase

PAGE_BACKGROUND = (0x0B, 0x0D, 0x13)


def request(method, path):
    raw = harness.http_raw(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\n"
                           f"Content-Length: 0\r\n\r\n".encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def api(method, path):
    status, body = request(method, path)
    if status != "HTTP/1.1 200 OK":
        raise AssertionError(f"{method} {path} answered {status}: {body!r}")
    return json.loads(body)

# An X11 session pastes one way: its own clipboard owner and XTest keys.
X11_PASTE = {"session": "X11", "clipboard": "X11 clipboard owner", "keys": "XTest", "to_allow": ""}
# An X11 session: the X server delivers the hold key, and nothing needs allowing.
X11_KEYS = {"key_source": "x11", "key_source_advice": ""}


class ShellRoutesTest(ScreenTestCase):
    def start_app(self, env):
        self.xw.wait_until(lambda: not self.xw.find(lambda w: "Tarnwick" in w.name), what="previous windows gone")
        home = tempfile.mkdtemp(prefix="tarnwick-shell-home-")
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.TarnwickProcess(home=home, display=self.x.display, env=env)
        app.start()
        self.addCleanup(app.__exit__, None, None, None)
        main = self.xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable and w.width == 960,
                                what="main window")
        return app, main

    def test_hide_open_and_a_remembered_background_close(self):
        app, main = self.start_app({})
        self.assertEqual(api("POST", "/api/hide"), {"status": "hidden"})
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="hidden by /api/hide")
        self.assertEqual(api("POST", "/api/app/open"), {"status": "opened"})
        self.xw.wait_until(lambda: self.xw.window(main.id).viewable, what="shown by /api/app/open")

        # Close: the prompt, answered "Keep in Background" with "Remember my choice" by keys.
        events = EventStream()
        self.addCleanup(events.close)
        self.xw.close_request(main.id)
        dialog = self.xw.wait_for(lambda w: w.name == "Close Tarnwick?" and w.viewable, what="exit prompt")
        self.xw.focus(dialog.id)
        self.xw.wait_until(lambda: self.xw.focused() == dialog.id, what="prompt focused")
        with xkeys.KeyTool(self.x.display) as keys:
            keys.press("Shift_L")
            keys.tap("Tab")
            keys.release("Shift_L")
            keys.tap("space")
            keys.tap("Tab")
            keys.tap("Return")
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="hidden by the prompt")
        with open(app.config_path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["exit_behavior"], "background")
        # The choice reached the live settings and was announced to open pages, which re-read them: a save from the
        # page (the record it read, with a change of its own) and the banner's dismiss keep the choice.
        events.wait_for("config:fn")
        record = api("GET", "/api/config")
        self.assertEqual(record["exit_behavior"], "background")
        record["hold_threshold_ms"] = 450
        body = json.dumps(record).encode()
        reply = harness.http_raw(b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:19842\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply)
        self.assertEqual(api("POST", "/api/permissions/dismiss"), {"status": "ok"})
        with open(app.config_path, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual([saved["exit_behavior"], saved["hold_threshold_ms"], saved["permissions_dismissed"]],
                         ["background", 450, True])

        # Brought back by the API, the next close hides at once: a prompt would have to be answered first.
        api("POST", "/api/open")
        self.xw.wait_until(lambda: self.xw.window(main.id).viewable, what="shown again")
        self.xw.close_request(main.id)
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="hidden without asking")
        self.assertFalse(self.xw.find(lambda w: w.name.endswith("Tarnwick?") and w.viewable))

        # The quit route ends the process with status 0 (it hides the window on its way out).
        self.assertEqual(api("POST", "/api/quit"), {"status": "quitting"})
        self.assertEqual(app.proc.wait(timeout=30), 0)

    def test_settings_page_served_by_the_binary_is_drawn_in_the_window(self):
        _, main = self.start_app({})
        status, body = request("GET", "/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"<title>Tarnwick", body)
        below_menu = xwindows.Window(main.id, main.name, main.x, main.y + 40, main.width, main.height - 40, True,
                                     main.depth)

        def drawn():
            _, _, rgb = self.xw.screenshot(below_menu)
            pixels = [tuple(rgb[i:i + 3]) for i in range(0, len(rgb), 3 * 7)]
            background = sum(all(abs(a - b) <= 3 for a, b in zip(p, PAGE_BACKGROUND)) for p in pixels)
            bright = sum(sum(p) > 3 * 150 for p in pixels)
            # The page's dark background over most of the window, and text drawn on it.
            return background > len(pixels) // 2 and bright > 20
        self.xw.wait_until(drawn, what="the settings page drawn")

    def test_permissions_under_each_session_type(self):
        # [environment, accessibility reported]: XWayland offers the input extensions too, but they reach only X11
        # windows, so a Wayland session without a readable keyboard device is not ready. The windows still come up,
        # through the X server.
        wayland_warning = "Wayland session: the hold key is read from"
        xorg_hint = "in this Wayland session the hold key needs a readable keyboard device"
        table = [
            ({"XDG_SESSION_TYPE": "x11"}, True),
            ({"XDG_SESSION_TYPE": "wayland"}, False),
            ({"XDG_SESSION_TYPE": "x11", "WAYLAND_DISPLAY": "wayland-0"}, False),
            ({"XDG_SESSION_TYPE": "tty", "WAYLAND_DISPLAY": ""}, True),
        ]
        for env, ready in table:
            with self.subTest(env=env):
                session = {"XDG_SESSION_TYPE": "", "WAYLAND_DISPLAY": "", **env}
                app, _ = self.start_app(session)
                try:
                    self.assertEqual(api("GET", "/api/permissions")["accessibility"], ready)
                    self.assertEqual(api("POST", "/api/permissions/accessibility"), {"status": "ok"})
                    self.xw.wait_until(lambda: "Linux has no accessibility settings pane" in app.log_text(),
                                       what="accessibility hint logged")
                    log = app.log_text()
                    self.assertEqual(log.count(wayland_warning), 0 if ready else 1, log)
                    self.assertEqual(xorg_hint in log, not ready, log)
                    if not ready:
                        self.assertIn(" WARN ", next(line for line in log.splitlines() if wayland_warning in line))
                finally:
                    status = app.stop()  # also after a failed check: the next session waits for these windows to go
                self.assertEqual(status, 0)

    def test_permissions_with_and_without_a_microphone(self):
        if os.path.exists("/proc/asound/cards") and "no soundcards" not in open("/proc/asound/cards").read():
            self.skipTest("this machine has sound cards of its own: a missing microphone cannot be arranged")
        nowhere = tempfile.mkdtemp(prefix="tarnwick-no-sound-")
        self.addCleanup(shutil.rmtree, nowhere, True)
        # No sound server reachable (and none may be started for us): PortAudio finds no input device.
        app, _ = self.start_app({"PULSE_SERVER": "unix:" + os.path.join(nowhere, "none"),
                                 "PULSE_RUNTIME_PATH": nowhere})
        self.assertEqual(api("GET", "/api/permissions"), {"accessibility": True, "microphone": False, "os": "linux",
                                                          "paste": X11_PASTE, **X11_KEYS})
        self.assertEqual(app.stop(), 0)

        with virtual_mic.start_or_skip() as mic:
            app, _ = self.start_app(mic.env)
            self.assertEqual(api("GET", "/api/permissions"),
                             {"accessibility": True, "microphone": True, "os": "linux", "paste": X11_PASTE, **X11_KEYS})
            # The settings links have no pane to open here: they only log what to check.
            self.assertEqual(api("POST", "/api/permissions/accessibility"), {"status": "ok"})
            self.assertEqual(api("POST", "/api/permissions/microphone"), {"status": "ok"})
            self.xw.wait_until(lambda: "Linux has no microphone privacy pane" in app.log_text(),
                               what="microphone hint logged")
            self.assertIn("Linux has no accessibility settings pane", app.log_text())
            self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    harness.run_tests()
