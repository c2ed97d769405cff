"""Finds page elements of a real WebKitGTK window on screen through the accessibility tree (AT-SPI), so that a test
can click them where a user would: WebKit exposes the page's links and buttons with their names and screen extents.

The tree lives on a private D-Bus session bus with its own AT-SPI bus launcher; an application started with
bus.env() registers there. Every query runs in a short-lived child (/usr/bin/python3 with python3-gi and
gir1.2-atspi-2.0): libatspi caches what it has read, and a page that switches views or opens a drawer would
otherwise be seen as it was.

    bus = a11y.AccessibilityBus(display)           # once per suite
    app = start(env=bus.env())
    x, y = bus.wait_for_centre(app.pid, "link", "Get API Key ↗")
"""
import json
import os
import shutil
import subprocess
import sys
import time
import warnings

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PYTHON = "/usr/bin/python3"


def require():
    """Skips the suite (harness.skip) when the accessibility stack is missing."""
    from support import harness
    if not shutil.which("dbus-daemon"):
        harness.skip("dbus-daemon not found (Debian package dbus-daemon)")
    if not os.access(LAUNCHER, os.X_OK):
        harness.skip(f"{LAUNCHER} not found (Debian package at-spi2-core)")
    probe = subprocess.run([PYTHON, "-c", "import gi; gi.require_version('Atspi', '2.0'); "
                                          "from gi.repository import Atspi"], capture_output=True, text=True)
    if probe.returncode != 0:
        harness.skip("AT-SPI from Python is unavailable (Debian packages python3-gi, gir1.2-atspi-2.0)")


class AccessibilityBus:
    def __init__(self, display=None):
        self.display = display
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.daemon.kill()
            raise RuntimeError("dbus-daemon printed no address")
        self.launcher = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=self.env(os.environ),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def env(self, base=None):
        """What an application needs in its environment to be seen here."""
        env = dict(base or {})
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "DISPLAY": self.display})
        if not self.display:  # a Wayland session without XWayland: an empty DISPLAY would send the registry to X
            env.pop("DISPLAY")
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

    def _query(self, *args):
        out = subprocess.run([PYTHON, __file__, *map(str, args)], capture_output=True, text=True, timeout=60,
                             env=self.env(os.environ))
        if out.returncode != 0:
            raise RuntimeError(f"accessibility query {args} failed: {out.stderr}")
        return json.loads(out.stdout)

    def extents(self, pid, role, name):
        """(x, y, width, height) on screen of the first element with that role name ("link", "push button", ...)
        and name that the page shows (possibly outside the scrolled view); None when there is none (yet)."""
        return self._query("extents", pid, role, name)

    def wait_for_centre(self, pid, role, name, timeout=30.0, settle=0.3):
        """The element's centre on screen once it is there and has stopped moving (drawers slide, pages scroll)."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            now = self.extents(pid, role, name)
            if now is not None and now == last:
                x, y, width, height = now
                return x + width // 2, y + height // 2
            last = now
            time.sleep(settle)
        raise TimeoutError(f"no steady {role} {name!r} after {timeout}s; shown: {self.shown(pid, role)}")

    def scroll_into_view(self, pid, role, name):
        self._query("scroll", pid, role, name)

    def shown(self, pid, role):
        """The names of the application's elements of that role the page shows (for failure messages)."""
        return self._query("shown", pid, role)

    def document_uri(self, pid):
        """The address of the page the application's web view shows."""
        return self._query("document", pid)


# ---- the child's side: one query, answered as JSON on standard output ----

def _walk(node, visit):
    """Depth first; stops at the first node for which visit() is true and returns it."""
    try:
        if visit(node):
            return node
        count = node.get_child_count()
    except Exception:  # a node that went away while the page changed
        return None
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None and (found := _walk(child, visit)) is not None:
            return found
    return None


def _answer(args):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    kind, pid = args[0], int(args[1])
    desktop = Atspi.get_desktop(0)
    app = None
    for i in range(desktop.get_child_count()):
        candidate = desktop.get_child_at_index(i)
        try:
            if candidate is not None and candidate.get_process_id() == pid:
                app = candidate
        except Exception:
            continue
    if app is None:
        return [] if kind == "shown" else None

    def visible(node, role):
        return node.get_role_name() == role and node.get_state_set().contains(Atspi.StateType.VISIBLE)

    if kind == "document":
        document = _walk(app, lambda node: node.get_role_name() == "document web")
        if document is None:
            return None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return Atspi.Document.get_document_attributes(document).get("URI")
    if kind == "shown":
        names = []
        _walk(app, lambda node: visible(node, args[2]) and names.append(node.get_name()))
        return names
    role, name = args[2], args[3]
    element = _walk(app, lambda node: visible(node, role) and node.get_name() == name)
    if element is None:
        return None
    if kind == "scroll":
        Atspi.Component.scroll_to(element, Atspi.ScrollType.ANYWHERE)
        return True
    box = element.get_extents(Atspi.CoordType.SCREEN)
    return [box.x, box.y, box.width, box.height]


if __name__ == "__main__":
    print(json.dumps(_answer(sys.argv[1:])))
