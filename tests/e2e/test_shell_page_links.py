"""The real binary's main window under a private Xvfb, its page clicked where a user would (the elements are found on
screen through the accessibility tree): a new-window link such as "Get API Key ↗" and a navigation to another address
reach the desktop's URI handler with the exact address while the window stays on its page; a link within the app's
own address stays in the window; alert() and confirm() are native dialogs whose answer reaches the page, so Reset
Data runs only once its confirmation is accepted."""
import json
import os
import shutil
import stat
import tempfile
import time

from support import a11y, harness, xkeys
from support.screen_case import ScreenTestCase

APP_PAGE = f"http://127.0.0.1:{harness.PORT}/"
GUIDE_URL = "https://example.org/guide?from=tarnwick&topic=keys#hold"
# A page of the app's own address, as a first instance would serve it: a link away, a link within, an alert.
STAND_IN_PAGE = ("<!DOCTYPE html><html><head><title>Stand-in</title></head><body style='font-size:20px'>"
                 f"<p><a href='{GUIDE_URL.replace('&', '&amp;')}'>Read the guide</a></p>"
                 "<p><a href='/second'>Second page</a></p>"
                 "<p><button onclick=\"alert('Saved.'); fetch('/after-alert')\">Show alert</button></p>"
                 "</body></html>").encode()
# The Google AI Studio engine's card: its accessible name is its whole text.
GEMINI_CARD = ("Google AI Studio API Key Direct multimodal audio processing via your Google AI Studio key. "
               "High-accuracy bilingual Arabic and English dictation.")
SECOND_PAGE = b"<!DOCTYPE html><html><body><p>Second</p></body></html>"


class StandInBrowser:
    """The desktop's default handler for http and https addresses, registered the way a browser registers itself:
    a desktop entry whose program is found on PATH, made the user's default in mimeapps.list. The program records
    each address it is asked to open, one per line."""

    PROGRAM = "tarnwick-browser-stand-in"

    def __init__(self, root):
        self.bin = os.path.join(root, "bin")
        self.data = os.path.join(root, "data")
        self.config = os.path.join(root, "config")
        self.record = os.path.join(root, "opened.txt")
        for folder in (self.bin, os.path.join(self.data, "applications"), self.config):
            os.makedirs(folder, exist_ok=True)
        program = os.path.join(self.bin, self.PROGRAM)
        with open(program, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.record}'\n")
        os.chmod(program, stat.S_IRWXU)
        entry = os.path.join(self.data, "applications", f"{self.PROGRAM}.desktop")
        with open(entry, "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Browser stand-in\n"
                    f"Exec={self.PROGRAM} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\n"
                    f"x-scheme-handler/http={self.PROGRAM}.desktop\nx-scheme-handler/https={self.PROGRAM}.desktop\n")

    def env(self):
        return {"PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                "XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config}

    def opened(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class ShellPageLinksTest(ScreenTestCase):
    @classmethod
    def require(cls):
        a11y.require()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bus = a11y.AccessibilityBus(cls.x.display)

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.keys = xkeys.KeyTool(self.x.display)
        self.addCleanup(self.keys.close)
        root = tempfile.mkdtemp(prefix="tarnwick-links-")
        self.addCleanup(shutil.rmtree, root, True)
        self.home = os.path.join(root, "home")
        os.makedirs(self.home)
        self.browser = StandInBrowser(os.path.join(root, "desktop"))

    def write_config(self, **fields):
        folder = os.path.join(self.home, ".config", "Tarnwick")
        os.makedirs(folder, exist_ok=True)
        record = {"mode": "offline", "gemini_api_key": "", "claude_api_key": "", "openai_api_key": "",
                  "hold_threshold_ms": 300, "system_prompt": "Format the text.", "exit_behavior": "background"}
        record.update(fields)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2)

    def app_env(self):
        env = {**self.bus.env(), **self.browser.env()}
        # The offline files read as ready only where the speech library loads.
        env.update(harness.speech_library_env(self.home, env["PATH"]))
        return env

    def install_base_model(self):
        """The offline model's files as a finished setup leaves them, so the page opens without its setup overlay."""
        folder = os.path.join(self.home, "Library", "Application Support", "Tarnwick", "models", "base")
        os.makedirs(folder, exist_ok=True)
        for name in ("config.json", "tokenizer.json", "vocabulary.txt"):
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write("{}")
        with open(os.path.join(folder, "model.bin"), "wb") as f:
            f.truncate(100_000_000)

    def start_app(self, wait_port=True):
        # An ended client's windows go away on the X server's schedule: every window found below is this process's.
        self.xw.wait_until(lambda: not self.xw.find(lambda w: "Tarnwick" in w.name), what="previous windows gone")
        app = harness.TarnwickProcess(home=self.home, display=self.x.display, wait_port=wait_port,
                                      env=self.app_env())
        app.start()
        self.addCleanup(app.__exit__, None, None, None)
        self.main = self.xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable and w.width == 960,
                                     what="main window")
        return app

    def click(self, app, role, name):
        """A real pointer click in the middle of the element, scrolled into the window first when it lies outside."""
        pid = app.proc.pid
        x, y = self.bus.wait_for_centre(pid, role, name)
        if not (self.main.x <= x < self.main.x + self.main.width and self.main.y <= y < self.main.y + self.main.height):
            self.bus.scroll_into_view(pid, role, name)
            x, y = self.bus.wait_for_centre(pid, role, name)
        self.assertTrue(self.main.x <= x < self.main.x + self.main.width
                        and self.main.y <= y < self.main.y + self.main.height, f"{name!r} at {x},{y} is off the window")
        self.xw.click(x, y)

    def dialog(self):
        """The page's native dialog: a new top-level window of the app over the main window, given the focus."""
        found = self.xw.wait_for(lambda w: w.name == "Tarnwick" and w.viewable and w.id != self.main.id,
                                 what="page dialog")
        self.xw.focus(found.id)
        self.xw.wait_until(lambda: self.xw.focused() == found.id, what="dialog focused")
        return found

    def answer_dialog(self, key):
        found = self.dialog()
        self.keys.tap(key)
        self.xw.wait_until(lambda: self.xw.gone_or_hidden(found.id), what="dialog closed")

    def wait_opened(self, count):
        self.xw.wait_until(lambda: len(self.browser.opened()) >= count, what=f"{count} address(es) opened")
        return self.browser.opened()

    def test_get_api_key_opens_the_exact_address_in_the_browser_and_the_page_stays(self):
        self.write_config(mode="gemini")
        self.install_base_model()
        app = self.start_app()
        self.click(app, "page tab", "Settings")
        self.click(app, "push button", GEMINI_CARD)
        self.click(app, "link", "Get API Key ↗")
        self.assertEqual(self.wait_opened(1), ["https://aistudio.google.com/app/apikey"])
        self.assertEqual(self.bus.document_uri(app.proc.pid), APP_PAGE)
        # Still the settings view of the same page, and no second window of the app.
        self.assertIsNotNone(self.bus.extents(app.proc.pid, "link", "Get API Key ↗"))
        self.assertEqual([w.id for w in self.xw.find(lambda w: "Tarnwick" in w.name and w.viewable)], [self.main.id])
        self.assertEqual(app.stop(), 0)

    def test_other_addresses_go_to_the_browser_own_ones_stay_and_an_alert_waits_for_ok(self):
        server = harness.StandInPageServer({"/": STAND_IN_PAGE, "/second": SECOND_PAGE}, other=b"ok")
        self.addCleanup(server.close)
        app = self.start_app(wait_port=False)

        self.click(app, "link", "Read the guide")
        self.assertEqual(self.wait_opened(1), [GUIDE_URL])
        self.assertEqual(self.bus.document_uri(app.proc.pid), APP_PAGE)
        self.assertIsNotNone(self.bus.extents(app.proc.pid, "link", "Read the guide"))

        # The alert blocks the page's script until it is answered: nothing after it runs before OK.
        self.click(app, "push button", "Show alert")
        self.dialog()
        time.sleep(0.5)
        self.assertNotIn("/after-alert", server.paths)
        self.answer_dialog("Return")
        self.xw.wait_until(lambda: "/after-alert" in server.paths, what="the script ran on after OK")

        self.click(app, "link", "Second page")
        self.xw.wait_until(lambda: self.bus.document_uri(app.proc.pid) == APP_PAGE + "second",
                           what="the window on the second page")
        self.assertIn("/second", server.paths)
        self.assertEqual(self.browser.opened(), [GUIDE_URL])
        self.assertEqual(app.stop(), 0)

    def test_reset_data_runs_only_once_its_confirmation_is_accepted(self):
        self.write_config(exit_behavior="ask")
        self.install_base_model()
        app = self.start_app()
        model = os.path.join(self.home, "Library", "Application Support", "Tarnwick", "models", "base", "model.bin")
        self.click(app, "page tab", "Settings")
        self.click(app, "push button", "How to Use Tarnwick & Permissions")

        self.click(app, "push button", "Reset Data")
        self.answer_dialog("Escape")
        # Asked again: the cancelled confirmation has returned to the page, which posted nothing.
        self.click(app, "push button", "Reset Data")
        self.dialog()
        self.assertTrue(os.path.exists(app.config_path) and os.path.exists(model))
        self.answer_dialog("Return")
        self.xw.wait_until(lambda: not os.path.exists(app.config_path), what="settings removed by the reset")
        self.assertFalse(os.path.exists(model), "the reset removes the downloaded model files too")
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    harness.run_tests()
