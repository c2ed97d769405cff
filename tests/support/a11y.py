"""Finds page elements of a real WebKitGTK window on screen through the accessibility tree (AT-SPI), so that a test
can click them where a user would: WebKit exposes the page's links and buttons with their names and screen extents.

The tree lives on a private D-Bus session bus with its own AT-SPI bus launcher; an application started with
bus.env() registers there. Only /usr/bin/python3 with python3-gi and gir1.2-atspi-2.0 can query it.

    bus = a11y.AccessibilityBus(display)           # once per suite
    app = start(env=bus.env())
    link = bus.wait_for(app.pid, "link", "Get API Key ↗")
    x, y = bus.centre(link)
"""
import os
import shutil
import subprocess
import time
import warnings

from support import harness

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def require():
    """Skips the suite (harness.skip) when the accessibility stack is missing."""
    if not shutil.which("dbus-daemon"):
        harness.skip("dbus-daemon not found (Debian package dbus-daemon)")
    if not os.access(LAUNCHER, os.X_OK):
        harness.skip(f"{LAUNCHER} not found (Debian package at-spi2-core)")
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi  # noqa: F401
    except (ImportError, ValueError) as e:
        harness.skip(f"AT-SPI from Python is unavailable ({e}; Debian packages python3-gi, gir1.2-atspi-2.0)")


class AccessibilityBus:
    def __init__(self, display):
        self.display = display
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.daemon.kill()
            raise RuntimeError("dbus-daemon printed no address")
        self.launcher = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=self.env(os.environ),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # libatspi reads the session bus of this process once, at its first use.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.address
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi

    def env(self, base=None):
        """What an application needs in its environment to be seen here."""
        env = dict(base or {})
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "DISPLAY": self.display})
        env.pop("NO_AT_BRIDGE", None)
        return env

    def close(self):
        for proc in (self.launcher, self.daemon):
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    # ---- the tree ----

    def application(self, pid):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # an application that went away meanwhile
                continue
        return None

    def _walk(self, node, match):
        try:
            if match(node):
                return node
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None and (found := self._walk(child, match)) is not None:
                    return found
        except Exception:  # a node that went away while the page changed
            return None
        return None

    def find(self, pid, role, name):
        """The first element of the application with that role name ("link", "push button", ...) and name, shown
        on screen; None when there is none (yet)."""
        app = self.application(pid)
        if app is None:
            return None

        def match(node):
            if node.get_role_name() != role or node.get_name() != name:
                return False
            return node.get_state_set().contains(self.Atspi.StateType.SHOWING)
        return self._walk(app, match)

    def wait_for(self, pid, role, name, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (found := self.find(pid, role, name)) is not None:
                return found
            time.sleep(0.2)
        raise TimeoutError(f"no {role} {name!r} shown after {timeout}s; shown: {self.shown(pid, role)}")

    def shown(self, pid, role):
        """The names of the application's elements of that role on screen (for failure messages)."""
        names = []
        app = self.application(pid)

        def collect(node):
            if node.get_role_name() == role and node.get_state_set().contains(self.Atspi.StateType.SHOWING):
                names.append(node.get_name())
            return False
        if app is not None:
            self._walk(app, collect)
        return names

    def document_uri(self, pid):
        """The address of the page the application's web view shows."""
        app = self.application(pid)
        document = app and self._walk(app, lambda node: node.get_role_name() == "document web")
        if document is None:
            return None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return self.Atspi.Document.get_document_attributes(document).get("URI")

    def extents(self, element):
        box = element.get_extents(self.Atspi.CoordType.SCREEN)
        return box.x, box.y, box.width, box.height

    def centre(self, element, settle=5.0):
        """The centre of the element on screen once it has stopped moving (drawers slide, pages scroll)."""
        deadline = time.monotonic() + settle
        last = self.extents(element)
        while time.monotonic() < deadline:
            time.sleep(0.3)
            now = self.extents(element)
            if now == last:
                break
            last = now
        x, y, width, height = last
        return x + width // 2, y + height // 2

    def scroll_into_view(self, element):
        self.Atspi.Component.scroll_to(element, self.Atspi.ScrollType.ANYWHERE)
