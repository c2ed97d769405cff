"""The paste in a GNOME Wayland session: a headless mutter, the clipboard served through XWayland (mutter hands it
to native clients) and the paste chord through the remote-desktop portal. The portal is a stand-in on mutter's
private bus that performs the keys through mutter's own remote-desktop interface, so they reach a native GTK field
for real; it records every call and counts the consent dialogs it shows. Tarnwick itself started in that session
shows its window and reports its key source and paste route."""
import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from support import harness
from support import headless_mutter

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
PYTHON = "/usr/bin/python3"
TOKEN_FILE = os.path.join("Library", "Application Support", "Tarnwick", "remote-desktop-token")
PORTAL_ROUTE = "the desktop's remote-desktop portal"
KEY_LEFTCTRL, KEY_V = 29, 47  # Linux input event codes: what the portal takes


class StandInPortal:
    def __init__(self, env, folder):
        self.env = env
        self.record_path = os.path.join(folder, "portal-calls.jsonl")
        self.proc = subprocess.Popen([PYTHON, os.path.join(SUPPORT, "remote_desktop_portal.py"), self.record_path],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError(f"the stand-in portal did not start: {self.proc.stderr.read()}")

    def records(self):
        try:
            with open(self.record_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def control(self, method, *args):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                        "/org/freedesktop/portal/desktop", "--method", f"org.tarnwick.testing.PortalControl.{method}",
                        *args], env=self.env, check=True, capture_output=True, timeout=10)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


class TextField:
    """A native Wayland GTK text view (tests/support/text_field_app.py) reporting its whole text after each change."""

    def __init__(self, env, portal):
        self.proc = subprocess.Popen([PYTHON, os.path.join(SUPPORT, "text_field_app.py"), "gtk-textview"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        self.text = ""
        self.events = set()
        threading.Thread(target=self._read, daemon=True).start()
        # As at a real desktop, the field holds the keyboard focus before the paste: a headless mutter gives a new
        # window the focus only with a key, so the user's own keyboard (not the portal's session) presses Shift.
        if not self._wait(lambda: "shown" in self.events, 20.0):
            self.close()
            raise TimeoutError("the text field's window was never mapped")
        portal.control("UserKeystroke")
        if not self._wait(lambda: "ready" in self.events, 10.0):
            self.close()
            raise TimeoutError("the text field never got the keyboard focus")

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            self.events.add(event["event"])
            if event["event"] == "text":
                self.text = event["text"]

    @staticmethod
    def _wait(condition, timeout):
        deadline = time.monotonic() + timeout
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.05)
        return condition()

    def wait_for_text(self, wanted, timeout=10.0):
        self._wait(lambda: self.text == wanted, timeout)
        return self.text

    def close(self):
        self.proc.kill()
        self.proc.wait()


def paste(env, text):
    """The real paste path in the paste tool: its log lines, then "pasted" or "error: ...". It stays two seconds
    after the keys, serving the clipboard (an XWayland owner here) while the field reads it."""
    proc = subprocess.run([os.environ["TARNWICK_PASTE_TOOL"], text, "2"], env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=120)
    lines = proc.stdout.splitlines()
    verdict = next((line for line in reversed(lines) if line == "pasted" or line.startswith("error:")), "")
    return verdict, proc.stdout + proc.stderr


def calls(records, name):
    return [r for r in records if r.get("call") == name]


class MutterPortalPasteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        headless_mutter.require()
        if not os.environ.get("TARNWICK_PASTE_TOOL"):
            harness.skip("TARNWICK_PASTE_TOOL is not set (run through ctest)")
        cls.folder = tempfile.mkdtemp(prefix="tarnwick-mutter-paste-")
        cls.mutter = headless_mutter.HeadlessMutter().start()
        cls.portal = StandInPortal(cls.mutter.env(), cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.portal.close()
        cls.mutter.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def fresh_home(self):
        home = tempfile.mkdtemp(prefix="home-", dir=self.folder)
        return home, self.mutter.env(HOME=home)

    def paste_into_field(self, env, text):
        field = TextField(self.mutter.env(), self.portal)
        try:
            before = len(self.portal.records())
            verdict, log = paste(env, text)
            self.assertEqual(verdict, "pasted", log)
            self.assertEqual(field.wait_for_text(text), text, log)
            return self.portal.records()[before:], log
        finally:
            field.close()

    def assert_one_closed_keyboard_session(self, records, log):
        selected = calls(records, "SelectDevices")
        self.assertEqual(len(selected), 1, records)
        self.assertEqual(selected[0]["args"][1]["types"], 1, "a keyboard and nothing else")
        self.assertEqual(selected[0]["args"][1]["persist_mode"], 2)
        keys = [tuple(c["args"][2:]) for c in calls(records, "NotifyKeyboardKeycode")]
        self.assertEqual(keys, [(KEY_LEFTCTRL, 1), (KEY_V, 1), (KEY_V, 0), (KEY_LEFTCTRL, 0)])
        session = calls(records, "CreateSession")[0]["sender"]
        self.assertTrue(all(c["sender"] == session for c in records if "call" in c), "one caller owns the session")
        self.assertEqual([r["event"] for r in records if r.get("event") in ("closed", "error")], ["closed"], log)
        return selected[0]["args"][1].get("restore_token")

    def test_consent_is_asked_once_and_again_only_when_the_grant_is_refused(self):
        home, env = self.fresh_home()
        token_path = os.path.join(home, TOKEN_FILE)
        consents = lambda: sum(1 for r in self.portal.records() if r.get("event") == "consent")  # noqa: E731
        start = consents()

        text = "مرحبا بالعالم 👋🏽 «ñ»\nsecond line\n\tindented"
        records, log = self.paste_into_field(env, text)
        self.assertIsNone(self.assert_one_closed_keyboard_session(records, log), "nothing kept before the first")
        self.assertEqual(consents() - start, 1)
        self.assertEqual(stat.S_IMODE(os.stat(token_path).st_mode), 0o600)
        with open(token_path, encoding="utf-8") as f:
            first_token = f.read()
        self.assertRegex(first_token, r"^[0-9a-f]{32}$")
        self.assertIn("remote-desktop portal Ctrl+V paste", log)

        # A later run of Tarnwick offers the kept grant back: no dialog, a fresh single-use token kept.
        records, log = self.paste_into_field(env, "second ✨ paste")
        self.assertEqual(self.assert_one_closed_keyboard_session(records, log), first_token)
        self.assertEqual(consents() - start, 1)
        with open(token_path, encoding="utf-8") as f:
            second_token = f.read()
        self.assertNotEqual(second_token, first_token)

        # The user revoked the grant: the desktop asks again within the same paste, and the new grant is kept.
        self.portal.control("ForgetGrants")
        records, log = self.paste_into_field(env, "after revoking")
        self.assertEqual(self.assert_one_closed_keyboard_session(records, log), second_token)
        self.assertEqual(consents() - start, 2)
        records, log = self.paste_into_field(env, "asked no more")
        self.assertEqual(consents() - start, 2)
        for secret in (first_token, second_token):
            self.assertNotIn(secret, log, "a grant is never logged")

    def test_a_portal_that_keeps_no_grant_is_asked_at_every_paste(self):
        home, env = self.fresh_home()
        self.portal.control("SetVersion", "1")
        try:
            consents = lambda: sum(1 for r in self.portal.records() if r.get("event") == "consent")  # noqa: E731
            start = consents()
            for text in ("first ✓", "second ✓"):
                records, log = self.paste_into_field(env, text)
                options = calls(records, "SelectDevices")[0]["args"][1]
                self.assertEqual(sorted(options), ["handle_token", "types"], "no persistence asked of version 1")
                self.assertEqual([r["event"] for r in records if "event" in r], ["consent", "closed"], log)
            self.assertEqual(consents() - start, 2)
            self.assertFalse(os.path.exists(os.path.join(home, TOKEN_FILE)))
        finally:
            self.portal.control("SetVersion", "2")

    def test_a_declined_dialog_leaves_the_text_for_ctrl_v_with_a_warning(self):
        _home, env = self.fresh_home()
        self.portal.control("SetAnswer", "1")
        field = TextField(self.mutter.env(), self.portal)
        try:
            before = len(self.portal.records())
            verdict, log = paste(env, "declined ✗")
            self.assertEqual(verdict, "error: Failed to post the paste keys: the system refused a key event", log)
            self.assertRegex(log, r" WARN tarnwick_engine::injector: Paste keys through the desktop's remote-desktop "
                                  r"portal failed: the request to press keys was declined")
            records = self.portal.records()[before:]
            self.assertEqual(calls(records, "NotifyKeyboardKeycode"), [])
            self.assertEqual([r["event"] for r in records if "event" in r], ["consent", "closed"])
            time.sleep(0.5)
            self.assertEqual(field.wait_for_text("", timeout=0.5), "", "nothing may be typed without consent")
        finally:
            self.portal.control("SetAnswer", "0")
            field.close()


def x_window(env, name):
    """xwininfo's description of the XWayland window called `name`, or "" while there is none."""
    proc = subprocess.run(["xwininfo", "-name", name], env=env, capture_output=True, text=True, timeout=10)
    return proc.stdout if proc.returncode == 0 else ""


class TarnwickInMutterTest(unittest.TestCase):
    """The application inside the GNOME Wayland session: its window (an XWayland one) shows, and the permissions
    route tells the truth about how it hears the hold key and presses the paste keys there."""

    def test_window_shows_and_permissions_name_the_sources(self):
        headless_mutter.require("xwininfo")
        if not harness.port_is_free():
            harness.skip("the application's port is in use (run inside a private network namespace)")
        with headless_mutter.HeadlessMutter() as mutter:
            folder = tempfile.mkdtemp(prefix="tarnwick-mutter-app-")
            self.addCleanup(shutil.rmtree, folder, True)
            portal = StandInPortal(mutter.env(), folder)
            self.addCleanup(portal.close)
            env = mutter.env()
            app = harness.TarnwickProcess(env={k: env[k] for k in (
                "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
                "XDG_CURRENT_DESKTOP")}, display=env["DISPLAY"])
            with app:
                deadline = time.monotonic() + 30
                while "Map State: IsViewable" not in x_window(env, "Tarnwick") and time.monotonic() < deadline:
                    time.sleep(0.2)
                info = x_window(env, "Tarnwick")
                self.assertIn("Map State: IsViewable", info, app.log_text())
                self.assertRegex(info, r"Width: 960\b")

                raw = harness.http_raw(f"GET /api/permissions HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\n\r\n"
                                       .encode())
                reply = json.loads(raw.partition(b"\r\n\r\n")[2])
                self.assertEqual(reply["paste"]["session"], "GNOME Wayland")
                self.assertEqual(reply["paste"]["clipboard"], "XWayland clipboard owner")
                self.assertEqual(reply["paste"]["keys"], PORTAL_ROUTE)
                self.assertIn("asks once", reply["paste"]["to_allow"])
                # The hold key: the keyboard devices where this user can read them (every window's keys), else
                # XWayland's keys, which see X11 windows only, with the advice to join the input group.
                if reply["key_source"] == "evdev":
                    self.assertEqual((reply["accessibility"], reply["key_source_advice"]), (True, ""), reply)
                else:
                    self.assertEqual((reply["key_source"], reply["accessibility"]), ("xwayland", False), reply)
                    self.assertIn("sudo usermod -aG input $USER", reply["key_source_advice"])
                # Asking for the route showed no dialog: consent waits for the first paste.
                self.assertEqual([r for r in portal.records() if r.get("event") == "consent"], [])
                self.assertRegex(app.log_text(), r"INFO .*Wayland paste keys through the desktop's remote-desktop "
                                                 r"portal")



if __name__ == "__main__":
    unittest.main(verbosity=2)
