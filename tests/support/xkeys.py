"""Presses exact keys on an X server through the XTest extension (ctypes over libX11 and libXtst).

Each key is named by its X keysym ("Control_R", "space", "Escape", "k") and pressed on the one keycode that carries
that keysym, so a right-hand modifier is the right-hand key and never its left twin.

    with xkeys.KeyTool(":5") as keys:
        keys.press("Control_R"); time.sleep(0.4); keys.release("Control_R")
"""
import ctypes
import ctypes.util


def _load(name, soname):
    path = ctypes.util.find_library(name) or soname
    return ctypes.CDLL(path)


class KeyToolError(RuntimeError):
    pass


class KeyTool:
    def __init__(self, display):
        self.display_name = display
        self._x11 = _load("X11", "libX11.so.6")
        self._xtst = _load("Xtst", "libXtst.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x11.XStringToKeysym.restype = ctypes.c_ulong
        self._x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self._x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self._x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                           ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        self._x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self._x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self._xtst.XTestQueryExtension.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int)] * 4
        self._xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._dpy = self._x11.XOpenDisplay(display.encode())
        if not self._dpy:
            raise KeyToolError(f"cannot open display {display}")
        a, b, c, d = (ctypes.c_int() for _ in range(4))
        if not self._xtst.XTestQueryExtension(self._dpy, ctypes.byref(a), ctypes.byref(b), ctypes.byref(c),
                                              ctypes.byref(d)):
            self.close()
            raise KeyToolError(f"the X server on {display} has no XTest extension")

    def keycode(self, keysym_name):
        keysym = self._x11.XStringToKeysym(keysym_name.encode())
        if keysym == 0:
            raise KeyToolError(f"unknown keysym {keysym_name!r}")
        code = self._x11.XKeysymToKeycode(self._dpy, keysym)
        if code == 0:
            raise KeyToolError(f"no keycode carries {keysym_name!r}")
        return code

    def _fake(self, keysym_name, down):
        code = self.keycode(keysym_name)
        self._xtst.XTestFakeKeyEvent(self._dpy, code, 1 if down else 0, 0)
        self._x11.XSync(self._dpy, 0)

    def press(self, keysym_name):
        self._fake(keysym_name, True)

    def release(self, keysym_name):
        self._fake(keysym_name, False)

    def tap(self, keysym_name):
        self.press(keysym_name)
        self.release(keysym_name)

    def move_pointer(self, x, y):
        root = self._x11.XDefaultRootWindow(self._dpy)
        self._x11.XWarpPointer(self._dpy, 0, root, 0, 0, 0, 0, x, y)
        self._x11.XSync(self._dpy, 0)

    def close(self):
        if self._dpy:
            self._x11.XCloseDisplay(self._dpy)
            self._dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
