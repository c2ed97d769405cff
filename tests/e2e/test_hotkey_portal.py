"""The hold key through the desktop's shortcut portal, as in a Wayland session where no keyboard device can be read:
a stand-in portal on a private session bus binds Tarnwick's shortcuts and signals their presses. Checked: the exact
calls and arguments Tarnwick makes (registration first, tokens, request paths, the shortcuts it asks for), the
triggers the desktop chose shown by the permissions route, "talk" held and released making a whole dictation to the
Gemini stand-in, "hands-free" pressed twice making a locked one, "cancel" discarding one, and the portal restarting
mid-session (Tarnwick binds again and the next dictation works). Without any portal the status says so.

Keyboard devices would win over the portal: where /dev/input exists, Tarnwick runs with an empty one of its own
(a private mount namespace), as for a user outside the input group.
"""
import atexit
import json
import os
import shutil
import stat
import tempfile
import time
import unittest
import urllib.request

from support import harness, shortcut_portal
from support.event_stream import EventStream
from support.shortcut_portal import PrivateBus, StandInPortal

shortcut_portal.require()

from test_dictation import GeminiRig, LISTENING, TIMEOUT, gemini_reply  # noqa: E402  (after the skip check)

# What the desktop's dialog settled on: not what Tarnwick preferred, so the page shows the desktop's choice.
CHOSEN = {"talk": "Super+F9", "hands-free": "Super+F10", "cancel": "Super+F11"}
REQUESTED = [
    ["talk", {"description": "Hold to dictate", "preferred_trigger": "CTRL+ALT+space"}],
    ["hands-free", {"description": "Start or finish a hands-free dictation",
                    "preferred_trigger": "CTRL+ALT+SHIFT+space"}],
    ["cancel", {"description": "Cancel the dictation", "preferred_trigger": "CTRL+ALT+period"}],
]
REQUEST_PREFIX = "/org/freedesktop/portal/desktop/request/"


def permissions():
    with urllib.request.urlopen(f"http://127.0.0.1:{harness.PORT}/api/permissions", timeout=5) as reply:
        return json.load(reply)


def hide_keyboard_devices():
    """Points TARNWICK_BINARY at a wrapper that shows the binary an empty /dev/input, when the machine has one."""
    if not os.path.isdir("/dev/input") or os.environ["TARNWICK_BINARY"].endswith("-without-keyboards"):
        return
    folder = tempfile.mkdtemp(prefix="tarnwick-portal-")
    atexit.register(shutil.rmtree, folder, True)
    wrapper = os.path.join(folder, "tarnwick-without-keyboards")
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec unshare --mount sh -c "
                "'mount -t tmpfs none /dev/input && exec \"$0\" \"$@\"' " + f"'{harness.binary_path()}' \"$@\"\n")
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
    os.environ["TARNWICK_BINARY"] = wrapper


def wayland_env(bus):
    return {"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "e2e", "DBUS_SESSION_BUS_ADDRESS": bus.address}


class PortalDictation(GeminiRig):
    @classmethod
    def engine_env(cls):
        hide_keyboard_devices()
        cls.bus = PrivateBus()
        cls.cleanups.append(cls.bus.close)
        cls.portal = StandInPortal(cls.bus, CHOSEN)
        cls.cleanups.append(lambda: cls.portal.close())
        return dict(super().engine_env(), **wayland_env(cls.bus))

    def setUp(self):
        # Each dictation starts from a bound session of the portal running now.
        self.portal.wait_for_call("ListShortcuts")
        self.wait_for_bound_triggers()

    def wait_for_bound_triggers(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = {s["id"]: s["trigger"] for s in permissions().get("key_source_shortcuts", [])}
            if shown == CHOSEN:
                return
            time.sleep(0.05)
        raise AssertionError(f"the chosen triggers never reached the status: {permissions()}")

    def shortcut(self, action, shortcut_id):
        self.portal.send(f"{action} {shortcut_id}")

    def test_calls_and_arguments(self):
        self.assertIn("Key source: portal (Wayland session, desktop 'e2e')", self.app.log_text())
        calls = self.portal.calls()
        self.assertEqual([c["method"] for c in calls], ["Register", "CreateSession", "BindShortcuts", "ListShortcuts"])
        self.assertEqual({c["sender"] for c in calls}, {calls[0]["sender"]}, "one connection makes every call")
        self.assertEqual(calls[0]["args"], ["app.tarnwick.Tarnwick", {}])
        create, bind, listing = (c["args"] for c in calls[1:])
        self.assertEqual(sorted(create[0]), ["handle_token", "session_handle_token"])
        tokens = [create[0]["handle_token"], create[0]["session_handle_token"], bind[3]["handle_token"],
                  listing[1]["handle_token"]]
        self.assertEqual(len(set(tokens)), 4, f"every request and the session have a token of their own: {tokens}")
        for token in tokens:
            self.assertRegex(token, r"^[A-Za-z0-9_]+$")
        session = bind[0]
        sender = calls[0]["sender"].lstrip(":").replace(".", "_")
        self.assertEqual(session, f"/org/freedesktop/portal/desktop/session/{sender}/{tokens[1]}")
        self.assertEqual(bind[1:3], [REQUESTED, ""])
        self.assertEqual(listing, [session, {"handle_token": tokens[3]}])

        reply = permissions()
        self.assertEqual(reply["key_source"], "portal")
        self.assertEqual(reply["key_source_advice"], "")
        self.assertEqual(reply["key_source_shortcuts"],
                         [{"id": r[0], "description": r[1]["description"], "trigger": CHOSEN[r[0]]}
                          for r in REQUESTED])
        log = self.app.log_text()
        self.assertIn("Desktop shortcuts bound (3 of 3 have a key)", log)
        for trigger in CHOSEN.values():
            self.assertNotIn(trigger, log, "the keys the user chose stay out of the log")

    def test_talk_held_and_released_makes_a_whole_dictation(self):
        self.dictate_with_talk("Dictated through the desktop's shortcut")

    def dictate_with_talk(self, text):
        before = len(self.gemini.received())
        entries_before = len(self.history())
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = len(events.messages())
            self.shortcut("activate", "talk")
            try:
                events.wait_for(LISTENING, start=start)
                self.mic.play(self.speech)
            finally:
                self.shortcut("deactivate", "talk")
            done = events.wait_for("done", start=start, timeout=TIMEOUT)
            seen = events.messages()[start:done + 1]
        self.assertIn("transcribing", seen)
        self.assertNotIn("cancelled", seen)
        self.assertEqual(len(self.gemini.received()), before + 1)
        self.assertEqual(self.wait_for_history(entries_before + 1)[0]["text"], text)

    def test_hands_free_pressed_twice_makes_a_locked_dictation(self):
        text = "Hands free through the portal"
        before = len(self.gemini.received())
        entries_before = len(self.history())
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = len(events.messages())
            self.shortcut("activate", "hands-free")
            self.shortcut("deactivate", "hands-free")
            events.wait_for(LISTENING, start=start)
            locked = events.wait_for(lambda m: '"state":"locked"' in m, start=start)
            self.mic.play(self.speech)
            time.sleep(0.5)
            self.assertNotIn("transcribing", events.messages()[locked:])
            self.shortcut("activate", "hands-free")
            self.shortcut("deactivate", "hands-free")
            events.wait_for("done", start=start, timeout=TIMEOUT)
        self.assertEqual(len(self.gemini.received()), before + 1)
        self.assertEqual(self.wait_for_history(entries_before + 1)[0]["text"], text)

    def test_cancel_discards_the_recording(self):
        before = len(self.gemini.received())
        entries_before = len(self.history())
        with EventStream() as events:
            start = len(events.messages())
            self.shortcut("activate", "talk")
            events.wait_for(LISTENING, start=start)
            self.shortcut("activate", "cancel")
            events.wait_for("cancelled", start=start)
            self.shortcut("deactivate", "talk")
            self.shortcut("deactivate", "cancel")
            time.sleep(1.0)
            self.assertNotIn("transcribing", events.messages()[start:])
        self.assertEqual(len(self.gemini.received()), before)
        self.assertEqual(len(self.history()), entries_before)

    def test_a_changed_trigger_reaches_the_status(self):
        self.shortcut("change", "cancel")  # the user cleared it in the desktop's settings
        try:
            deadline = time.monotonic() + 10
            while permissions()["key_source_shortcuts"][2]["trigger"] != "" and time.monotonic() < deadline:
                time.sleep(0.05)
            reply = permissions()
            self.assertEqual(reply["key_source_shortcuts"][2], {"id": "cancel", "description": "Cancel the dictation",
                                                                "trigger": ""})
            self.assertEqual(reply["key_source_advice"],
                             "Some of Tarnwick's shortcuts have no key yet: set them in your desktop's settings.")
        finally:
            self.shortcut("change", f"cancel {CHOSEN['cancel']}")

    def test_the_portal_restarting_mid_session_is_bound_again(self):
        old_sender = self.portal.calls()[0]["sender"]
        gone_before = self.app.log_text().count("Desktop shortcut portal gone")
        self.portal.close()
        self.wait_for_log("Desktop shortcut portal gone", count=gone_before + 1)
        reply = permissions()
        self.assertEqual(reply["key_source"], "portal")
        self.assertIn("shortcut portal is not answering", reply["key_source_advice"])
        self.assertNotIn("key_source_shortcuts", reply)

        type(self).portal = StandInPortal(self.bus, CHOSEN)
        self.portal.wait_for_call("ListShortcuts")
        calls = self.portal.calls()
        self.assertEqual([c["method"] for c in calls], ["Register", "CreateSession", "BindShortcuts", "ListShortcuts"])
        self.assertEqual(calls[0]["sender"], old_sender, "the same connection binds again")
        self.wait_for_bound_triggers()
        self.dictate_with_talk("Dictated after the portal came back")


class NoPortal(unittest.TestCase):
    def test_status_says_there_is_no_portal(self):
        hide_keyboard_devices()
        bus = PrivateBus()
        self.addCleanup(bus.close)
        deadline = time.monotonic() + 10
        while not harness.port_is_free() and time.monotonic() < deadline:
            time.sleep(0.1)
        with harness.TarnwickProcess(env=wayland_env(bus)) as app:
            reply = permissions()
            self.assertEqual(reply["key_source"], "none")
            self.assertIs(reply["accessibility"], False)
            self.assertTrue(reply["key_source_advice"].startswith(
                "Keys typed into Wayland windows are not seen: no keyboard device can be read and the desktop "
                "offers no shortcut portal."), reply["key_source_advice"])
            self.assertIn("sudo usermod -aG input $USER", reply["key_source_advice"])
            self.assertNotIn("key_source_shortcuts", reply)
            deadline = time.monotonic() + 10
            while "Key source:" not in app.log_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn("Key source: none (Wayland session, desktop 'e2e')", app.log_text())


if __name__ == "__main__":
    unittest.main()
