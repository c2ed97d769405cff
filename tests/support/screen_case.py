"""A test case on a private Xvfb screen, shared by the suites that drive the real windows: the screen lives for the
whole class, each test gets its own connection for finding and inspecting windows (self.xw)."""
import unittest

from support import harness, xvfb, xwindows


class ScreenTestCase(unittest.TestCase):
    SCREEN_SIZE = (1280, 800)
    # Suites that start the real binary need its fixed port; a leftover instance there would answer in its place.
    NEEDS_PORT = True

    @classmethod
    def require(cls):
        """Further prerequisites of a suite: skip (harness.skip) or raise here."""

    @classmethod
    def setUpClass(cls):
        xvfb.require()
        cls.require()
        if cls.NEEDS_PORT and not harness.port_is_free():
            raise RuntimeError(f"port {harness.PORT} is taken; {cls.__name__} needs it")
        width, height = cls.SCREEN_SIZE
        cls.x = xvfb.Xvfb(width=width, height=height).start()

    @classmethod
    def tearDownClass(cls):
        cls.x.__exit__(None, None, None)

    def setUp(self):
        self.xw = xwindows.XWindows(self.x.display)
        self.addCleanup(self.xw.close)
