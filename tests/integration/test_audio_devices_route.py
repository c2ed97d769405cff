"""GET /api/audio/devices on the real binary: the microphones of a PulseAudio virtual microphone (one of them under
its own name) and the configured device; an empty list without a sound server."""
import json
import os
import shutil
import tempfile
import unittest

from support import harness, virtual_mic

REQUEST = b"GET /api/audio/devices HTTP/1.1\r\nHost: 127.0.0.1:19842\r\n\r\n"


def split_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), body


class AudioDevicesRouteTest(unittest.TestCase):
    def setUp(self):
        if not harness.port_is_free():
            self.fail("port 19842 is taken: another Tarnwick is running")

    def test_lists_the_virtual_microphone_and_the_configured_device(self):
        mic = virtual_mic.start_or_skip()
        self.addCleanup(mic.stop)
        home = tempfile.mkdtemp(prefix="tarnwick-home-")
        self.addCleanup(shutil.rmtree, home, True)
        mic.write_alsa_config(home)
        with harness.TarnwickProcess(home=home, env=mic.env) as app:
            head, body = split_reply(harness.http_raw(REQUEST))
            self.assertEqual(head[0], "HTTP/1.1 200 OK")
            self.assertIn(f"Content-Length: {len(body)}", head)
            listing = json.loads(body)
            self.assertEqual(body, json.dumps(listing, separators=(",", ":"), ensure_ascii=False).encode(),
                             "compact JSON, keys in ascending order")
            self.assertEqual(listing["current"], "default")
            devices = listing["devices"]
            self.assertIn(mic.source_name, devices)
            self.assertIn("default", devices)
            self.assertEqual(len(devices), len(set(devices)))

            # The configured name is reported as saved, whether or not such a device exists.
            config = json.loads(split_reply(harness.http_raw(b"GET /api/config HTTP/1.1\r\n\r\n"))[1])
            for name in (mic.source_name, "Studio Mic \u00e9\u00e8"):
                config["audio_device"] = name
                payload = json.dumps(config).encode()
                saved = harness.http_raw(b"POST /api/config HTTP/1.1\r\nContent-Type: application/json\r\n"
                                         b"Content-Length: " + str(len(payload)).encode() + b"\r\n\r\n" + payload)
                self.assertTrue(saved.startswith(b"HTTP/1.1 200 OK"), saved)
                listing = json.loads(split_reply(harness.http_raw(REQUEST))[1])
                self.assertEqual(listing, {"current": name, "devices": devices})
            self.assertNotIn(" ERROR ", app.log_text())

    def test_without_a_sound_server_the_list_is_empty(self):
        home = tempfile.mkdtemp(prefix="tarnwick-home-")
        self.addCleanup(shutil.rmtree, home, True)
        with open(os.path.join(home, "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        env = {"PULSE_SERVER": "unix:" + os.path.join(home, "no-server"),
               "PULSE_CLIENTCONFIG": os.path.join(home, "client.conf")}
        has_cards = os.path.exists("/proc/asound/cards") and "no soundcards" not in open("/proc/asound/cards").read()
        with harness.TarnwickProcess(home=home, env=env) as app:
            head, body = split_reply(harness.http_raw(REQUEST))
            self.assertEqual(head[0], "HTTP/1.1 200 OK")
            listing = json.loads(body)
            self.assertEqual(listing["current"], "default")
            if not has_cards:
                self.assertEqual(listing["devices"], [])
            app.stop()
            self.assertEqual(app.proc.stderr.read(), b"", "the sound libraries print nothing on the terminal")


if __name__ == "__main__":
    harness.run_tests()
