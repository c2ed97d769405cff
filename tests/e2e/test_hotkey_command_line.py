"""The hold key driven from the command line, as a compositor's key binding runs it: `tarnwick --hotkey press`
and `release` around a spoken sentence make a whole dictation to the Gemini stand-in, `toggle` twice makes a
hands-free one, `cancel` discards one. A page from another origin cannot send the same command, and with no
Tarnwick running the command line says so and fails.
"""
import json
import socket
import subprocess
import time
import unittest

from support import harness
from support.event_stream import EventStream

from test_dictation import GeminiRig, LISTENING, TIMEOUT, gemini_reply, wav_of_request


def hotkey_command(action):
    return subprocess.run([harness.binary_path(), "--hotkey", action], capture_output=True, text=True, timeout=15)


def raw_post(path, body, extra_headers=""):
    data = body.encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Type: application/json\r\n"
            f"{extra_headers}Content-Length: {len(data)}\r\nConnection: close\r\n\r\n")
    with socket.create_connection(("127.0.0.1", harness.PORT), timeout=5) as s:
        s.sendall(head.encode() + data)
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    return reply.decode("utf-8", "replace")


class NoTarnwickRunning(unittest.TestCase):
    def test_command_line_fails_clearly_when_nothing_answers(self):
        # The rig's Tarnwick of another class may still be letting go of the port.
        deadline = time.monotonic() + 10
        while not harness.port_is_free() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(harness.port_is_free(), "port 19842 is taken by another process")
        result = hotkey_command("press")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "tarnwick: no running Tarnwick answers on 127.0.0.1:19842; "
                                        "start Tarnwick first\n")

    def test_unknown_action_prints_the_usage(self):
        for argv in (["--hotkey", "hold"], ["--hotkey"], ["--hotkey", "press", "extra"]):
            with self.subTest(argv=argv):
                result = subprocess.run([harness.binary_path(), *argv], capture_output=True, text=True, timeout=15)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, "usage: tarnwick --hotkey press|release|toggle|cancel\n")


class HotkeyCommandLineDictation(GeminiRig):
    def run_command(self, action):
        result = hotkey_command(action)
        self.assertEqual((result.returncode, result.stderr), (0, ""), action)

    def test_press_and_release_make_a_whole_dictation(self):
        text = "Dictated from the command line"
        before = len(self.gemini.received())
        entries_before = len(self.history())
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = len(events.messages())
            self.run_command("press")
            events.wait_for(LISTENING, start=start)
            self.mic.play(self.speech)
            self.run_command("release")
            done = events.wait_for("done", start=start, timeout=TIMEOUT)
            seen = events.messages()[start:done + 1]
        self.assertIn("transcribing", seen)
        self.assertNotIn("cancelled", seen)
        requests = self.gemini.received()[before:]
        self.assertEqual(len(requests), 1)
        rate, _, _, samples = wav_of_request(requests[0])
        self.assertGreaterEqual(len(samples) / rate, self.speech_seconds * 0.95)
        entries = self.wait_for_history(entries_before + 1)
        self.assertEqual(entries[0]["text"], text)
        self.assertIn("Hotkey command: press", self.app.log_text())

    def test_toggle_twice_makes_a_hands_free_dictation(self):
        text = "Hands free from the command line"
        before = len(self.gemini.received())
        entries_before = len(self.history())
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = len(events.messages())
            self.run_command("toggle")
            events.wait_for(LISTENING, start=start)
            locked = events.wait_for(lambda m: '"state":"locked"' in m, start=start)
            self.mic.play(self.speech)
            # Locked: nothing holds a key any more, and the recording goes on.
            time.sleep(0.5)
            self.assertNotIn("transcribing", events.messages()[locked:])
            self.run_command("toggle")
            events.wait_for("done", start=start, timeout=TIMEOUT)
        self.assertEqual(len(self.gemini.received()), before + 1)
        self.assertEqual(self.wait_for_history(entries_before + 1)[0]["text"], text)

    def test_cancel_discards_the_recording(self):
        before = len(self.gemini.received())
        entries_before = len(self.history())
        with EventStream() as events:
            start = len(events.messages())
            self.run_command("press")
            events.wait_for(LISTENING, start=start)
            self.run_command("cancel")
            events.wait_for("cancelled", start=start)
            time.sleep(1.0)
            self.assertNotIn("transcribing", events.messages()[start:])
        self.assertEqual(len(self.gemini.received()), before)
        self.assertEqual(len(self.history()), entries_before)

    def test_a_page_from_another_origin_cannot_press_the_key(self):
        commands_before = self.app.log_text().count("Hotkey command:")
        with EventStream() as events:
            start = len(events.messages())
            reply = raw_post("/api/hotkey", json.dumps({"action": "press"}),
                             "Origin: http://evil.example\r\n")
            self.assertTrue(reply.startswith("HTTP/1.1 403 Forbidden\r\n"), reply)
            self.assertTrue(reply.endswith('{"error":"forbidden"}'), reply)
            # Same origin as the page: the body is checked, an unknown action is refused without effect.
            reply = raw_post("/api/hotkey", json.dumps({"action": "hold"}), f"Origin: http://127.0.0.1:{harness.PORT}\r\n")
            self.assertTrue(reply.startswith("HTTP/1.1 400 "), reply)
            time.sleep(1.0)
            self.assertNotIn(LISTENING, events.messages()[start:])
        self.assertEqual(self.app.log_text().count("Hotkey command:"), commands_before)


if __name__ == "__main__":
    unittest.main()
