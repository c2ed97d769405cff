"""Looks at and pokes an X server's top-level windows for the window tests (ctypes over libX11 and libXtst; Python
standard library only). Meant for a server without a window manager, such as a private Xvfb: top-level windows are
then the root window's own children and their positions are root coordinates.

    with xwindows.XWindows(":5") as xw:
        main = xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable)
        xw.focus(main.id); xw.close_request(main.id); xw.click(100, 200)
        pixels = xw.screenshot(main)          # (width, height, bytes of RGB)
"""
import ctypes
import ctypes.util
import subprocess
import time
from dataclasses import dataclass

IS_VIEWABLE = 2
CLIENT_MESSAGE = 33


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


@dataclass
class Window:
    id: int
    name: str
    x: int
    y: int
    width: int
    height: int
    viewable: bool
    depth: int


def _lib(name, soname):
    return ctypes.CDLL(ctypes.util.find_library(name) or soname)


class XWindows:
    def __init__(self, display):
        self.display_name = display
        x = self._x = _lib("X11", "libX11.so.6")
        t = self._xtst = _lib("Xtst", "libXtst.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(_XEvent)]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XConvertSelection.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_ulong, ctypes.c_ulong]
        t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open display {display}")
        # Windows come and go under the test's feet: an X error about a vanished window must not end the test.
        self._error_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self._error_handler)
        self.root = x.XDefaultRootWindow(self._dpy)

    # ---- looking ----

    def top_level_windows(self):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not self._x.XQueryTree(self._dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                  ctypes.byref(children), ctypes.byref(count)):
            return []
        ids = [children[i] for i in range(count.value)]
        if children:
            self._x.XFree(children)
        windows = []
        for wid in ids:
            attrs = _XWindowAttributes()
            if not self._x.XGetWindowAttributes(self._dpy, wid, ctypes.byref(attrs)):
                continue
            name_ptr = ctypes.c_char_p()
            name = ""
            if self._x.XFetchName(self._dpy, wid, ctypes.byref(name_ptr)) and name_ptr.value is not None:
                name = name_ptr.value.decode("latin-1")
                self._x.XFree(ctypes.cast(name_ptr, ctypes.c_void_p))
            windows.append(Window(wid, name, attrs.x, attrs.y, attrs.width, attrs.height,
                                  attrs.map_state == IS_VIEWABLE, attrs.depth))
        return windows

    def find(self, predicate):
        return [w for w in self.top_level_windows() if predicate(w)]

    def wait_for(self, predicate, timeout=30.0, what="window"):
        """The first top-level window matching predicate, waiting for it to appear (or raising)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(predicate)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} after {timeout}s; windows: {self.top_level_windows()}")
            time.sleep(0.05)

    def wait_until(self, condition, timeout=30.0, what="condition"):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} not reached after {timeout}s")
            time.sleep(0.05)

    def window(self, wid):
        for w in self.top_level_windows():
            if w.id == wid:
                return w
        return None

    def gone_or_hidden(self, wid):
        """True once the window is destroyed or unmapped (read once: it may vanish between two reads)."""
        w = self.window(wid)
        return w is None or not w.viewable

    def focused(self):
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        self._x.XGetInputFocus(self._dpy, ctypes.byref(focus), ctypes.byref(revert))
        return focus.value

    def properties(self, wid, *names):
        """xprop's text for the named properties of a window."""
        out = subprocess.run(["xprop", "-display", self.display_name, "-id", hex(wid), *names],
                             capture_output=True, text=True, timeout=10)
        return out.stdout

    def screenshot(self, area):
        """(width, height, RGB bytes) of a rectangle of the screen (anything with x, y, width, height)."""
        geometry = f"{area.width}x{area.height}+{area.x}+{area.y}"
        out = subprocess.run(["import", "-display", self.display_name, "-window", "root", "-crop", geometry,
                              "-depth", "8", "rgb:-"], capture_output=True, timeout=60, check=True)
        return area.width, area.height, out.stdout

    # ---- poking ----

    def focus(self, wid):
        self._x.XSetInputFocus(self._dpy, wid, 2, 0)  # RevertToParent, CurrentTime
        self._x.XSync(self._dpy, 0)

    def move_resize(self, wid, x, y, width, height):
        self._x.XMoveResizeWindow(self._dpy, wid, x, y, width, height)
        self._x.XSync(self._dpy, 0)

    def close_request(self, wid):
        """What a window manager sends when the user clicks the close button: WM_DELETE_WINDOW."""
        event = _XEvent()
        event.client.type = CLIENT_MESSAGE
        event.client.window = wid
        event.client.message_type = self._x.XInternAtom(self._dpy, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = self._x.XInternAtom(self._dpy, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        self._x.XSendEvent(self._dpy, wid, 0, 0, ctypes.byref(event))
        self._x.XSync(self._dpy, 0)

    def request_and_vanish(self, selection=b"CLIPBOARD", target=b"UTF8_STRING"):
        """Asks the selection's owner for `target` from a window that is destroyed before the owner can answer, as
        a clipboard manager quitting mid-request does: the owner's answer then names a window that is gone."""
        window = self._x.XCreateSimpleWindow(self._dpy, self.root, 0, 0, 1, 1, 0, 0, 0)
        self._x.XConvertSelection(self._dpy, self._x.XInternAtom(self._dpy, selection, 0),
                                  self._x.XInternAtom(self._dpy, target, 0),
                                  self._x.XInternAtom(self._dpy, b"VANISHED_REQUEST", 0), window, 0)
        self._x.XDestroyWindow(self._dpy, window)
        self._x.XSync(self._dpy, 0)

    def click(self, x, y, button=1):
        self._xtst.XTestFakeMotionEvent(self._dpy, -1, x, y, 0)
        self._xtst.XTestFakeButtonEvent(self._dpy, button, 1, 0)
        self._xtst.XTestFakeButtonEvent(self._dpy, button, 0, 0)
        self._x.XSync(self._dpy, 0)

    def close(self):
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
