"""The hold key read from keyboard devices, as in a Wayland session where no client may watch the keyboard: the
application starts with XDG_SESSION_TYPE=wayland, a uinput keyboard is plugged in afterwards (hot-plug), and Right
Ctrl held on it makes a whole dictation to the Gemini stand-in; pulling the keyboard out mid-hold ends the hold.
A keyboard named like Tarnwick's own virtual devices is never read.

Needs the kernel's uinput (skipped where the machine has none).
"""
import time
import unittest

from support import uinput_keyboard
from support.event_stream import EventStream
from support.uinput_keyboard import UinputKeyboard

uinput_keyboard.require()

from test_dictation import GeminiRig, LISTENING, TIMEOUT, gemini_reply  # noqa: E402  (after the skip check)


class EvdevDictation(GeminiRig):
    @classmethod
    def engine_env(cls):
        return dict(super().engine_env(), XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="e2e")

    def plug_keyboard(self, name):
        opened = self.app.log_text().count("opened for the hold key")
        keyboard = UinputKeyboard(name)
        self.addCleanup(keyboard.close)
        return keyboard, opened

    def test_a_keyboard_plugged_in_later_drives_a_whole_dictation(self):
        self.assertIn("Key source: evdev (Wayland session, desktop 'e2e')", self.app.log_text())
        keyboard, opened = self.plug_keyboard("E2E hot-plugged keyboard")
        self.wait_for_log("opened for the hold key", count=opened + 1)
        text = "Typed on a plugged in keyboard"
        before = len(self.gemini.received())
        entries_before = len(self.history())
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = len(events.messages())
            keyboard.key("rightctrl", True)
            try:
                events.wait_for(LISTENING, start=start)
                self.mic.play(self.speech)
            finally:
                keyboard.key("rightctrl", False)
            events.wait_for("done", start=start, timeout=TIMEOUT)
        self.assertEqual(len(self.gemini.received()), before + 1)
        self.assertEqual(self.wait_for_history(entries_before + 1)[0]["text"], text)

    def test_unplugging_mid_hold_releases_the_key(self):
        keyboard, opened = self.plug_keyboard("E2E unplugged keyboard")
        self.wait_for_log("opened for the hold key", count=opened + 1)
        self.gemini.push(200, gemini_reply("unplugged"))
        with EventStream() as events:
            start = len(events.messages())
            keyboard.key("rightctrl", True)
            events.wait_for(LISTENING, start=start)
            keyboard.close()
            events.wait_for("transcribing", start=start)
            events.wait_for("done", start=start, timeout=TIMEOUT)

    def test_tarnwicks_own_virtual_keyboard_is_not_read(self):
        with UinputKeyboard("Tarnwick virtual keyboard") as own, EventStream() as events:
            start = len(events.messages())
            time.sleep(0.5)  # time for the hot-plug watch to look at it
            own.key("rightctrl", True)
            time.sleep(1.0)
            own.key("rightctrl", False)
            self.assertNotIn(LISTENING, events.messages()[start:])


if __name__ == "__main__":
    unittest.main()
