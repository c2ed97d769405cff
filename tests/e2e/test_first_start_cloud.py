"""A first start for a user of a cloud engine, through the real binary: a fresh HOME with no offline files, `mode`
"gemini" in the configuration file, the model hub unreachable (a recording stand-in that fails every request), the
settings page shown in Tarnwick's own window under a private Xvfb.

The page runs its whole load sequence (its quiet update check reaches a recording stand-in of the update server),
and no offline download is ever asked of the model hub or started in the engine; a dictation through the Gemini
stand-in is pasted into the focused field all the same.
"""
import json
import os
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import harness  # noqa: E402
from support.event_stream import EventStream  # noqa: E402
from support.mock_cloud import MockCloud  # noqa: E402
from test_dictation import TIMEOUT, GeminiRig, gemini_reply  # noqa: E402

# Long enough after the page's update check (1.5 s after load, after the setup check was sent) for a download start
# that the page or the engine would make to have reached the model hub.
SETTLE_SECONDS = 3.0


def setup_status():
    with urllib.request.urlopen(f"http://127.0.0.1:{harness.PORT}/api/setup/status", timeout=10) as reply:
        return json.load(reply)


class FirstStartWithACloudEngine(GeminiRig):
    @classmethod
    def engine_env(cls):
        cls.hub = MockCloud().__enter__()
        cls.cleanups.append(lambda: cls.hub.__exit__(None, None, None))
        cls.hub.default = (503, b"Service Unavailable", 0)
        cls.update_server = MockCloud().__enter__()
        cls.cleanups.append(lambda: cls.update_server.__exit__(None, None, None))
        return dict(super().engine_env(), TARNWICK_MODEL_HUB_URL=cls.hub.base_url,
                    TARNWICK_UPDATE_SERVER_URL=cls.update_server.base_url)

    def test_no_offline_download_and_a_gemini_dictation_works(self):
        models = os.path.join(self.home, "Library", "Application Support", "Tarnwick", "models")
        self.assertFalse(os.path.exists(os.path.join(models, "base", "model.bin")), "a first start has no model")

        # The page in the window got as far as its quiet update check: its setup check came before it.
        deadline = time.monotonic() + 60
        while not self.update_server.received() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.update_server.received(), "the settings page never ran its load sequence")
        time.sleep(SETTLE_SECONDS)

        self.assertEqual([r["path"] for r in self.hub.received()], [], "the model hub was asked for files")
        status = setup_status()
        self.assertEqual((status["is_ready"], status["is_downloading"], status["error"]), (False, False, None))
        self.assertEqual(status["current_step"], "Not installed", "an installation was started")
        self.assertNotIn("Downloading required model file", self.app.log_text())

        text = "First words, no offline files needed."
        field_before = self.probe.text()
        before = len(self.gemini.received())
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
            self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                             field_before + text)
        self.assertEqual(len(self.gemini.received()), before + 1)
        entries = self.wait_for_history(1)
        self.assertEqual([(e["text"], e["mode"]) for e in entries], [(text, "gemini")])
        self.assertEqual(self.hub.received(), [], "still nothing asked of the model hub")


if __name__ == "__main__":
    harness.run_tests()
