"""The tray icon of the real binary, seen by a system-tray host on a private session bus under a private Xvfb: the
icon registers with the host, carries the application's title and a two-item menu, and that menu (or a click on the
icon) is the way back to a hidden main window; its Quit follows the remembered exit choice as the Dock's does."""
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading

from support import harness
from support.screen_case import ScreenTestCase


class SessionBus:
    """A private D-Bus session bus with the stand-in tray host on it."""

    def __init__(self, host_binary):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.host = subprocess.Popen([host_binary], stdout=subprocess.PIPE, text=True, env=self.env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")

    def _read(self):
        for line in self.host.stdout:
            self.lines.put(line.strip())

    def expect(self, prefix, timeout=30):
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"the tray host never said {prefix!r}") from None
            if line.startswith(prefix):
                return line

    def call(self, dest, path, method, *args):
        # "--" ends gdbus's own options, so that negative numbers pass as arguments.
        result = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                                 "--method", method, "--", *args],
                                env=self.env, capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise AssertionError(f"{method} failed: {result.stderr.strip()}")
        return result.stdout

    def close(self):
        for proc in (self.host, self.daemon):
            proc.kill()
            proc.wait()
            proc.stdout.close()


def menu_items(layout):
    """(id, label) of each entry of a com.canonical.dbusmenu layout, as gdbus prints it."""
    return [(int(i), label) for i, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout)]


def api(method, path):
    raw = harness.http_raw(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\n"
                           f"Content-Length: 0\r\n\r\n".encode())
    status = raw.split(b"\r\n", 1)[0]
    if status != b"HTTP/1.1 200 OK":
        raise AssertionError(f"{method} {path} answered {status!r}")


class ShellTrayTest(ScreenTestCase):
    @classmethod
    def require(cls):
        host = os.environ.get("TARNWICK_TRAY_HOST")
        if not host or not os.path.exists(host):
            harness.skip("the stand-in tray host was not built (GIO missing)")
        for tool in ("dbus-daemon", "gdbus"):
            if shutil.which(tool) is None:
                harness.skip(f"{tool} is not installed")
        cls.host_binary = host

    def setUp(self):
        super().setUp()
        self.bus = SessionBus(self.host_binary)
        self.addCleanup(self.bus.close)

    def start_app(self, exit_behavior):
        home = tempfile.mkdtemp(prefix="tarnwick-tray-home-")
        self.addCleanup(shutil.rmtree, home, True)
        harness.write_config(home, exit_behavior)
        self.xw.wait_until(lambda: not self.xw.find(lambda w: "Tarnwick" in w.name), what="previous windows gone")
        env = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address, "NO_AT_BRIDGE": "1"}
        app = harness.TarnwickProcess(home=home, env=env, display=self.x.display, wait_port=True)
        app.start()
        self.addCleanup(app.__exit__, None, None, None)
        _, name, path = self.bus.expect("item ").split()
        return app, name, path

    def main_window(self):
        return self.xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable and w.width == 960,
                                what="main window")

    def menu(self, name, path):
        menu_path = self.bus.call(name, path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                                  "Menu")
        found = re.search(r"objectpath '([^']+)'", menu_path)
        self.assertIsNotNone(found, menu_path)
        layout = self.bus.call(name, found.group(1), "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        return found.group(1), dict((label, i) for i, label in menu_items(layout)), menu_items(layout)

    def click(self, name, menu_path, item_id):
        self.bus.call(name, menu_path, "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<0>", "0")

    def hide(self, window):
        api("POST", "/api/hide")
        self.xw.wait_until(lambda: not self.xw.window(window.id).viewable, what="main window hidden")

    def test_the_icon_and_its_menu_bring_back_a_hidden_window_and_quit(self):
        app, name, path = self.start_app("quit")
        properties = self.bus.call(name, path, "org.freedesktop.DBus.Properties.GetAll",
                                   "org.kde.StatusNotifierItem")
        for expected in ("'Title': <'Tarnwick'>", "'Status': <'Active'>", "'Category': <'ApplicationStatus'>"):
            self.assertIn(expected, properties)
        menu_path, ids, items = self.menu(name, path)
        self.assertEqual([label for _, label in items], ["Open Tarnwick", "Quit Tarnwick"])

        main = self.main_window()
        self.hide(main)
        self.click(name, menu_path, ids["Open Tarnwick"])
        self.xw.wait_until(lambda: self.xw.window(main.id).viewable, what="window back from the menu")

        # A click on the icon itself does the same.
        self.hide(main)
        self.bus.call(name, path, "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0")
        self.xw.wait_until(lambda: self.xw.window(main.id).viewable, what="window back from the icon")

        # The remembered choice is "quit": the menu's Quit ends the process at once, cleanly.
        self.click(name, menu_path, ids["Quit Tarnwick"])
        self.assertEqual(app.proc.wait(timeout=30), 0)
        log = app.log_text()
        self.assertIn("Tray icon shown", log)
        self.assertNotIn("No system tray host found", log)

    def test_quit_with_background_remembered_only_hides_the_window(self):
        app, name, path = self.start_app("background")
        menu_path, ids, _ = self.menu(name, path)
        main = self.main_window()
        self.click(name, menu_path, ids["Quit Tarnwick"])
        self.xw.wait_until(lambda: not self.xw.window(main.id).viewable, what="main window hidden")
        self.assertIsNone(app.proc.poll(), "a remembered background choice keeps the process")
        self.click(name, menu_path, ids["Open Tarnwick"])
        self.xw.wait_until(lambda: self.xw.window(main.id).viewable, what="window back from the menu")
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    harness.run_tests()
