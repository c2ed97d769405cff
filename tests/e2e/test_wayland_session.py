"""Tarnwick started inside a real Wayland session (headless sway, its window through XWayland): the window shows in
the compositor's own tree, and GET /api/permissions tells the truth about the hold key's source and the paste route
that session offers."""
import glob
import json
import os
import shutil
import tempfile
import time
import unittest

from support import harness
from support import headless_sway

KEY_A, KEY_Z = 30, 44  # evdev key codes: a device that has both is a keyboard


def readable_keyboard_present():
    """Whether a keyboard device under /dev/input is readable here (then the keyboard devices are the source)."""
    for device in glob.glob("/sys/class/input/event*"):
        try:
            with open(os.path.join(device, "device", "capabilities", "key")) as f:
                words = f.read().split()
        except OSError:
            continue
        bits = int("".join(f"{int(word, 16):016x}" for word in words), 16) if words else 0
        node = os.path.join("/dev/input", os.path.basename(device))
        if bits >> KEY_A & 1 and bits >> KEY_Z & 1 and os.access(node, os.R_OK):
            return True
    return False


def api(path):
    raw = harness.http_raw(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\n\r\n".encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise AssertionError(f"GET {path} answered {head!r}: {body!r}")
    return json.loads(body)


def sway_windows(tree):
    """(name, shell, visible) of every window in sway's layout tree."""
    found = []
    for node in tree.get("nodes", []) + tree.get("floating_nodes", []):
        if node.get("type") in ("con", "floating_con") and node.get("name") is not None and not node.get("nodes"):
            found.append((node["name"], node.get("shell"), node.get("visible")))
        found += sway_windows(node)
    return found


class TarnwickInsideSwayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        headless_sway.require("wl-copy", "wtype", "Xwayland", *(("xhost",) if os.geteuid() == 0 else ()))
        cls.sway = headless_sway.HeadlessSway(xwayland=True).start()
        cls.x_display = cls.sway.x_display()

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def test_the_window_shows_and_the_permissions_say_what_this_session_offers(self):
        home = tempfile.mkdtemp(prefix="tarnwick-sway-home-")
        self.addCleanup(shutil.rmtree, home, True)
        # No session bus: no desktop portal answers, as on a bare wlroots session.
        env = self.sway.env(DBUS_SESSION_BUS_ADDRESS=f"unix:path={home}/no-bus", HOME=home)
        env.pop("GDK_BACKEND")  # the window is drawn through X11 (XWayland), as Tarnwick asks
        app = harness.TarnwickProcess(home=home, display=self.x_display, env=env)
        app.start()
        self.addCleanup(app.__exit__, None, None, None)

        deadline = time.monotonic() + 30
        windows = []
        while time.monotonic() < deadline:
            windows = sway_windows(json.loads(self.sway.swaymsg("-t", "get_tree")))
            if ("Tarnwick", "xwayland", True) in windows:
                break
            time.sleep(0.2)
        self.assertIn(("Tarnwick", "xwayland", True), windows, app.log_text())

        status = api("/api/permissions")
        keyboard = readable_keyboard_present()
        self.assertEqual(status["paste"], {"session": "Wayland", "clipboard": "wl-copy (data-control)",
                                           "keys": "wtype (virtual-keyboard protocol)", "to_allow": ""})
        self.assertEqual(status["key_source"], "evdev" if keyboard else "xwayland")
        # Only a source that sees keys typed into every window (and a paste route) makes the application ready.
        self.assertEqual(status["accessibility"], keyboard)
        if not keyboard:
            advice = status["key_source_advice"]
            self.assertTrue(advice.startswith("Keys typed into Wayland windows are not seen: no keyboard device can be read"), advice)
            for step in ("sudo usermod -aG input $USER", "tarnwick --hotkey press", "tarnwick --hotkey release"):
                self.assertIn(step, advice)
        log = app.log_text()
        self.assertIn("Key source: " + status["key_source"] + " (Wayland session, desktop 'sway')", log)
        self.assertIn("Wayland paste keys through wtype (virtual-keyboard protocol)", log)


if __name__ == "__main__":
    harness.run_tests()
