"""A keyboard made with the kernel's uinput (Python standard library only): the test creates it, the kernel adds an
event node under /dev/input for it, and what the test types arrives there like keys of a real keyboard.

require() skips the suite when the kernel offers no uinput (containers often lack it) or the caller may not use it.
"""
import fcntl
import os
import struct
import time

from support import harness

UINPUT = "/dev/uinput"
EV_SYN, EV_KEY = 0x00, 0x01
SYN_REPORT = 0
BUS_USB = 0x03
# From <linux/uinput.h>: _IOW('U', 100, int), _IOW('U', 101, int), _IOW('U', 3, struct uinput_setup), _IO('U', 1..2).
UI_SET_EVBIT = 0x40045564
UI_SET_KEYBIT = 0x40045565
UI_DEV_SETUP = 0x405C5503
UI_DEV_CREATE = 0x5501
UI_DEV_DESTROY = 0x5502

KEY = {"esc": 1, "space": 57, "a": 30, "d": 32, "e": 18, "m": 50, "q": 16, "z": 44,
       "leftctrl": 29, "rightctrl": 97, "leftshift": 42}


def require():
    try:
        fd = os.open(UINPUT, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as error:
        harness.skip(f"the kernel's uinput is not usable here ({UINPUT}: {error.strerror})")
    os.close(fd)


class UinputKeyboard:
    """A keyboard with every key up to KEY_MICMUTE, named `name`. Use as a context manager."""

    def __init__(self, name):
        self.fd = os.open(UINPUT, os.O_WRONLY | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_KEY)
        for code in range(1, 249):
            fcntl.ioctl(self.fd, UI_SET_KEYBIT, code)
        # struct uinput_setup { struct input_id {u16 bustype, vendor, product, version}; char name[80]; u32 ff; }
        setup = struct.pack("HHHH80sI", BUS_USB, 0x1234, 0x5678, 1, name.encode()[:79], 0)
        fcntl.ioctl(self.fd, UI_DEV_SETUP, setup)
        fcntl.ioctl(self.fd, UI_DEV_CREATE)

    def _emit(self, kind, code, value):
        seconds = time.time()
        os.write(self.fd, struct.pack("llHHi", int(seconds), int((seconds % 1) * 1e6), kind, code, value))

    def key(self, name, down):
        self._emit(EV_KEY, KEY[name], 1 if down else 0)
        self._emit(EV_SYN, SYN_REPORT, 0)

    def tap(self, name):
        self.key(name, True)
        time.sleep(0.06)
        self.key(name, False)

    def close(self):
        if self.fd is not None:
            fcntl.ioctl(self.fd, UI_DEV_DESTROY)
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
