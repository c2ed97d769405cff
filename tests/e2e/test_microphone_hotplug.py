"""A microphone that comes and goes while the real binary runs: a private PulseAudio daemon, a second source plugged
in after start (with the ALSA name that makes it a device of its own, as a user who picked it has it), the hold key
pressed from the command line with no display, and a recording stand-in of the Gemini API.

The sound is played into the plugged microphone only, so a clip that holds it was recorded from that device and not
from the default one. Checked: the device list the settings page asks for shows the new microphone without a restart
and a dictation records from it; once it is gone the press ends on the "Mic Unavailable" path (HUD, log, "Too Short"
on release) with the process alive and answering; plugged back, the next dictation works again.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import harness, virtual_mic  # noqa: E402
from support.event_stream import EventStream  # noqa: E402
from support.mock_cloud import MockCloud  # noqa: E402
from test_dictation import API_KEY, LISTENING, TIMEOUT, gemini_reply, rms, wav_of_request  # noqa: E402

PLUGGED = "usb_mic"
DEVICES = b"GET /api/audio/devices HTTP/1.1\r\nHost: 127.0.0.1:19842\r\n\r\n"


def hotkey(action):
    result = subprocess.run([harness.binary_path(), "--hotkey", action], capture_output=True, text=True, timeout=15)
    if result.returncode != 0:
        raise AssertionError(f"tarnwick --hotkey {action}: {result.returncode} {result.stderr}")


def body_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 OK"):
        raise AssertionError(f"unexpected reply: {reply[:200]!r}")
    return json.loads(body)


class MicrophoneHotplugTest(unittest.TestCase):
    def setUp(self):
        if not harness.port_is_free():
            self.fail("port 19842 is taken: another Tarnwick is running")
        self.mic = virtual_mic.start_or_skip(extra_tools=("espeak-ng",))
        self.addCleanup(self.mic.stop)
        folder = tempfile.mkdtemp(prefix="tarnwick-hotplug-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.speech = self.mic.speak("a microphone plugged in later", folder)
        self.gemini = MockCloud().__enter__()
        self.addCleanup(self.gemini.__exit__, None, None, None)
        self.home = os.path.join(folder, "home")
        os.makedirs(os.path.join(self.home, ".config", "Tarnwick"))
        with open(os.path.join(self.home, ".config", "Tarnwick", "config.json"), "w", encoding="utf-8") as f:
            json.dump({"mode": "gemini", "gemini_api_key": API_KEY, "claude_api_key": "", "openai_api_key": "",
                       "hold_threshold_ms": 300, "system_prompt": ""}, f)
        env = dict(self.mic.env, TARNWICK_GEMINI_BASE_URL=self.gemini.base_url)
        self.app = harness.TarnwickProcess(home=self.home, env=env, display=None).start()
        self.addCleanup(self.app.__exit__, None, None, None)

    def devices(self):
        return body_of(harness.http_raw(DEVICES))["devices"]

    def choose(self, name):
        config = body_of(harness.http_raw(b"GET /api/config HTTP/1.1\r\n\r\n"))
        config["audio_device"] = name
        payload = json.dumps(config).encode()
        body_of(harness.http_raw(b"POST /api/config HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
                                 + str(len(payload)).encode() + b"\r\n\r\n" + payload))

    def plug(self, first_time):
        # The device arrives the way ALSA's list grows when a microphone is plugged in: its source, and (the first
        # time; the name stays while it is away) a name for it.
        self.mic.plug(PLUGGED)
        if first_time:
            self.mic.write_alsa_config(self.home, source_name=PLUGGED)

    def history_texts(self, count):
        """The history's texts, newest first, once it holds `count` entries (the entry follows the paste)."""
        deadline = time.monotonic() + TIMEOUT
        texts = []
        while time.monotonic() < deadline:
            try:
                with open(self.app.history_path, encoding="utf-8") as f:
                    texts = [e["text"] for e in json.load(f)["entries"]]
            except (FileNotFoundError, json.JSONDecodeError):
                texts = []
            if len(texts) >= count:
                break
            time.sleep(0.05)
        return texts

    def wait_for_log(self, pattern, count=1):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if len(re.findall(pattern, self.app.log_text())) >= count:
                return
            self.assertIsNone(self.app.proc.poll(), "tarnwick exited:\n" + self.app.log_text()[-3000:])
            time.sleep(0.05)
        self.fail(f"{pattern!r} (x{count}) not logged:\n{self.app.log_text()[-3000:]}")

    def dictate_into_plugged_microphone(self, text):
        """A whole dictation with the sentence played into the plugged microphone; returns the clip's samples."""
        self.gemini.push(200, gemini_reply(text))
        before = len(self.gemini.received())
        with EventStream() as events:
            hotkey("press")
            events.wait_for(LISTENING, timeout=TIMEOUT)
            self.mic.play(self.speech, sink=PLUGGED + "_sink")
            hotkey("release")
            events.wait_for("done", timeout=TIMEOUT)
        requests = self.gemini.received()[before:]
        self.assertEqual(len(requests), 1)
        return wav_of_request(requests[0])[3]

    def test_microphone_plugged_in_unplugged_and_back_without_a_restart(self):
        opened = r"Audio stream started on device '" + PLUGGED + "'"
        self.assertNotIn(PLUGGED, self.devices(), "listed before it was plugged in")

        # (a) Plugged in after start: the page's next request lists it, and a dictation records from it.
        self.plug(first_time=True)
        self.assertIn(PLUGGED, self.devices())
        self.choose(PLUGGED)
        samples = self.dictate_into_plugged_microphone("first words")
        self.assertGreater(rms(samples), 300.0, "the clip is the silence of another microphone")
        self.assertEqual(len(re.findall(opened, self.app.log_text())), 1)

        # (b) Unplugged: the press ends on the "Mic Unavailable" path, after one fresh look at the devices.
        self.mic.unplug(PLUGGED)
        self.assertNotIn(PLUGGED, self.mic.sources())
        requests_before = len(self.gemini.received())
        with EventStream() as events:
            hotkey("press")
            events.wait_for(LISTENING, timeout=TIMEOUT)
            self.wait_for_log(r"\[HUD \w+\] state=error text=Mic Unavailable")
            hotkey("release")
            events.wait_for("error", timeout=TIMEOUT)
            self.wait_for_log(r"\[HUD \w+\] state=error text=Too Short")
        log = self.app.log_text()
        self.assertIn("ERROR tarnwick_engine: Failed to start audio recording stream", log)
        self.assertIn("read the audio devices again, trying once more", log)
        self.assertEqual(len(self.gemini.received()), requests_before, "nothing to transcribe was sent")
        self.assertIsNone(self.app.proc.poll())
        self.assertIsInstance(self.devices(), list, "the server still answers")

        # (c) Plugged back: the next dictation records from it again, in the same process.
        self.plug(first_time=False)
        samples = self.dictate_into_plugged_microphone("back again")
        self.assertGreater(rms(samples), 300.0)
        self.assertEqual(len(re.findall(opened, self.app.log_text())), 2)
        self.assertEqual(self.history_texts(2), ["back again", "first words"])


if __name__ == "__main__":
    harness.run_tests()
