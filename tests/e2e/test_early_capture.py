"""Capture from the key press, through the real binary: a private Xvfb, a PulseAudio virtual microphone, Right Ctrl
(the Fn stand-in on X11) pressed with XTest, and a recording stand-in of the Gemini API.

The microphone opens, silently, once the hold key has been held alone for the arm delay (150 ms): shortcuts typed with
the hold key and quick taps never open it; a press released between the arm delay and the hold threshold closes it
again and leaves nothing behind (no event-stream message, no engine request, no history entry); a dictation keeps the
stream opened before the Start, so a test signal that begins at the key press reaches the engine with most of its
first stretch.
PulseAudio's list of source outputs (open recording streams) is polled throughout: the microphone is never open
longer than the press lasts plus the 200 ms release debounce.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import harness  # noqa: E402
from support.event_stream import EventStream  # noqa: E402
from support.tone_signal import PlayerUnavailable, TimedPlayer, ToneSignal, dominant_segment  # noqa: E402
from test_dictation import TIMEOUT, GeminiRig, gemini_reply, wav_of_request  # noqa: E402

RELEASE_DEBOUNCE = 0.2
ARM_DELAY = 0.15
# What the measurement itself may add to an open time: the key event's way to the binary, the daemon's event's way
# back to the watch, and the scheduling of a loaded machine. The debounce is the Part's; this is only the instrument.
EVENT_SLACK = 0.3
END_PRECISION_MS = 5.0
DISARM_LINE = "Press ended before the hold threshold: microphone closed, nothing kept"


class EarlyCaptureTest(GeminiRig):
    @classmethod
    def _start_everything(cls):
        super()._start_everything()
        try:
            cls.player = TimedPlayer(cls.mic).start()
        except PlayerUnavailable as error:
            harness.skip(f"the timed player cannot start: {error}")
        cls.cleanups.append(cls.player.stop)

    def setUp(self):
        self.assertEqual(self.mic.source_outputs(), [], "a recording stream is open before the test")

    def test_chords_and_quick_taps_of_the_hold_key_never_open_the_microphone(self):
        # Right Ctrl is also the Control key of every shortcut: fifty Ctrl+C chords (the C within the arm delay) and
        # fifty quick taps, and not one recording stream may appear.
        disarms_before = self.app.log_text().count(DISARM_LINE)
        with self.mic.watch_source_outputs() as watch:
            time.sleep(0.2)
            self.probe.focus()
            for _ in range(50):
                self.keys.press("Control_R")
                time.sleep(0.04)
                self.keys.press("c")
                time.sleep(0.03)
                self.keys.release("c")
                time.sleep(0.3)  # the hold key stays down past the hold threshold: the C still rules it out
                self.keys.release("Control_R")
                time.sleep(0.05)
            for _ in range(50):
                self.keys.press("Control_R")
                time.sleep(0.06)
                self.keys.release("Control_R")
                time.sleep(0.05)
            time.sleep(0.5)
            spans = watch.spans()
        self.assertEqual(spans, [], "a chord or a tap of the hold key opened the microphone")
        self.assertEqual(self.app.log_text().count(DISARM_LINE), disarms_before)
        log = self.app.log_text()
        self.assertEqual(log.count("🎙️ [Listening...]"), log.count("⚡ [Transcribing...]"))

    def test_press_past_the_arm_delay_opens_the_microphone_silently_and_leaves_nothing(self):
        requests_before = len(self.gemini.received())
        entries_before = len(self.history())
        disarms_before = self.app.log_text().count(DISARM_LINE)
        with EventStream() as events, self.mic.watch_source_outputs() as watch:
            time.sleep(0.2)
            self.probe.focus()
            pressed = time.monotonic()
            self.keys.press("Control_R")
            time.sleep(0.27)  # past the 150 ms arm delay, short of the 300 ms hold threshold
            released = time.monotonic()
            self.keys.release("Control_R")
            self.wait_for_log(DISARM_LINE, count=disarms_before + 1)
            closed = watch.wait_until_closed()
            time.sleep(1.5)  # a Start, a Stop or an engine request would have come by now
            spans = watch.spans()
            seen = events.messages()

        print(f"\npress of {1000 * (released - pressed):.0f} ms: source outputs open {self._spans(spans, pressed)}; "
              f"closed {1000 * (closed - released):.0f} ms after the release", flush=True)
        # (Opening the device may show as more than one stretch: the capture layer probes it before it opens it.)
        self.assertTrue(spans, "the microphone never opened while the key was down")
        self.assertGreaterEqual(spans[0][0], pressed + ARM_DELAY, "a recording stream was open before the arm delay")
        self.assertIsNotNone(spans[-1][1], "the microphone stayed open after the press")
        self.assertLessEqual(closed - released, RELEASE_DEBOUNCE + EVENT_SLACK,
                             "the microphone stayed open longer than the press plus the release debounce")
        self.assertEqual(self.mic.source_outputs(), [])

        self.assertEqual(seen, [], "a short press published something on the event stream")
        self.assertEqual(len(self.gemini.received()), requests_before, "a short press reached the engine")
        self.assertEqual(len(self.history()), entries_before, "a short press was recorded")
        log = self.app.log_text()
        self.assertEqual(log.count("🎙️ [Listening...]"), log.count("⚡ [Transcribing...]"),
                         "a short press started a dictation")

    def test_dictation_spoken_from_the_key_press_reaches_the_engine_with_its_first_segment(self):
        # A first stretch of 400 ms and then 50 ms ones: 1.15 s in all, spoken from the instant the key goes down and
        # ending with the release. Without the early start the first 300 ms (the hold threshold) were lost; with it
        # only the arm delay and the device's opening are.
        signal = ToneSignal(segments_ms=(400,) + (50,) * 15)
        self.gemini.push(200, gemini_reply("heard from the first instant"))
        requests_before = len(self.gemini.received())
        times = {}

        def press():
            times["pressed"] = time.monotonic()
            self.keys.press("Control_R")

        def release():
            times["released"] = time.monotonic()
            self.keys.release("Control_R")

        with EventStream() as events, self.mic.watch_source_outputs() as watch:
            time.sleep(0.2)
            self.probe.focus()
            start = len(events.messages())
            self.player.play(signal, at_start=press, at_end=release)
            events.wait_for("done", start=start, timeout=TIMEOUT)
            closed = watch.wait_until_closed()
            spans = watch.spans()

        requests = self.gemini.received()[requests_before:]
        self.assertEqual(len(requests), 1, [r["path"] for r in requests])
        rate, channels, width, samples = wav_of_request(requests[0])
        self.assertEqual((rate, channels, width), (16000, 1, 2))
        found = signal.locate(samples, rate)
        self.assertIsNotNone(found, "the clip holds none of the signal")
        print(f"\n{found}; first segment heard for {found.heard_ms(0):.1f} of 400 ms; source outputs open "
              f"{self._spans(spans, times['pressed'])}; closed {1000 * (closed - times['released']):.0f} ms after "
              "the release", flush=True)

        # The first stretch is in the clip (most of it: the microphone opens a few tens of milliseconds after the arm
        # delay; the benchmark measures how many), and it is the first stretch's tone that is heard there.
        self.assertGreaterEqual(found.heard_ms(0), 150.0, found)
        heard_from = max(0, -found.start_offset)  # where the clip begins to hold the signal, in samples
        index, share = dominant_segment(signal, samples[heard_from:heard_from + rate * 40 // 1000], rate)
        self.assertEqual(index, 0, "the clip does not begin with the first stretch")
        self.assertGreater(share, 0.5)
        # The end is kept (the release debounce), to within what placing the clip's end on the signal can tell: a few
        # milliseconds when the capture path's resampling leaves the clip's two ends that far apart.
        self.assertLessEqual(found.lost_end_ms, END_PRECISION_MS, found)

        # The recording stream opened after the arm delay and closed at the Stop (release + 200 ms).
        self.assertTrue(spans)
        self.assertGreaterEqual(spans[0][0], times["pressed"] + ARM_DELAY)
        self.assertIsNotNone(spans[-1][1])
        self.assertLessEqual(closed - times["released"], RELEASE_DEBOUNCE + EVENT_SLACK,
                             "the microphone stayed open longer than the press plus the release debounce")
        self.assertEqual(self.mic.source_outputs(), [])

    @staticmethod
    def _spans(spans, origin):
        return ", ".join(f"{1000 * (a - origin):.0f}..{'open' if b is None else f'{1000 * (b - origin):.0f}'} ms"
                         for a, b in spans) or "never"


if __name__ == "__main__":
    harness.run_tests()
